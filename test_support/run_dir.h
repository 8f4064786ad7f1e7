// The folder of one test program's run, under which everything its tests
// write goes: never a fixed name in a shared folder such as /tmp, where a
// file another account left stops the run, and a link planted there would
// take what root's run writes onto the file it names.
#pragma once

#include <filesystem>
#include <string>

namespace korvane::test_support {

// Made on first use with mkdtemp under $TMPDIR (or /tmp), mode 0700, and
// removed with everything in it when the program that made it ends, however
// it ends (exit(), _exit(), a crash, a kill by ctest's time limit): a
// process of its own, outside the program's process group, waits for that
// and removes it. A child forked afterwards shares its parent's folder.
const std::filesystem::path& run_dir();

// For a run as root that hands folders to other accounts (the account the
// tests' sshd signs in, nobody for the servers that refuse root): lets every
// account pass through the run folder (mode 0711) to a folder it is given,
// while none may list or add to it. Nothing changes for a run by another
// user, whose servers run as that user.
void let_other_accounts_pass();

// A new private directory (mode 0700) in the run folder, named after `tag`,
// removed with it when the program ends.
std::string make_temp_dir(const std::string& tag);

}  // namespace korvane::test_support
