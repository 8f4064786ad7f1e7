// The account the tests' sshd signs in.
//
// When the tests run as root (CI) it is the local account "korvane-test",
// made on first use: password sign-in needs a real account, and root's own
// password must not be touched. Otherwise it is the current user, who signs
// in with keys only (the password is empty).
//
// The account has no usable password outside the test programs that use
// it. A program that needs it takes a lease: the first lease gives the
// account a password made at random, the programs that run beside it share
// that password (kept in a file only root may read), and the last to end
// locks the account again and ends what it still runs. ctest runs programs
// side by side, so no program may lock the account while another still
// signs in with it. The leases are shared locks on one file, which the
// kernel drops for a program however it ends; a program that crashes leaves
// the account with a password nobody was told, which the next first lease
// replaces (and tools/test.sh locks after its run).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "util/fd.h"

namespace korvane::test {

struct TestAccount {
  std::string user;
  std::string password;  // empty: keys only
};

// The account, leased for this program from the first call to its end.
const TestAccount& test_account();

// One user's lease on the password of the local account `user` (made when
// missing), with the lock files of all its leases in `state_dir`. Root only.
class AccountLease {
 public:
  AccountLease(std::string user, std::filesystem::path state_dir);
  // The last lease to end locks the account's password and ends its
  // processes.
  ~AccountLease();
  AccountLease(const AccountLease&) = delete;
  AccountLease& operator=(const AccountLease&) = delete;

  const std::string& password() const { return password_; }

 private:
  std::string user_;
  std::filesystem::path state_dir_;
  std::string password_;
  UniqueFd users_;  // holds a shared lock while the lease lasts
  pid_t owner_ = -1;
};

}  // namespace korvane::test
