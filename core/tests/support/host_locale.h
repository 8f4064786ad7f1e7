// The process's locale set as a desktop host sets it at start-up
// (setlocale(LC_ALL, ...)), for tests that check the library reads and writes
// its own texts the same way in the user's language. The C locale is back
// when it ends.
#pragma once

#include <gtest/gtest.h>
#include <locale.h>

#include <string>

namespace korvane::test {

// The locales the tests run the library under: decimal commas, and a
// Turkish 'I' that does not lower to 'i'. tools/setup.sh generates them.
inline constexpr const char* kHostLocales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "tr_TR.UTF-8"};

class HostLocale {
 public:
  explicit HostLocale(std::string name) : name_(std::move(name)) {
    set_ = setlocale(LC_ALL, name_.c_str()) != nullptr;
    // A missing locale fails the test: passing without it would prove nothing.
    if (!set_) ADD_FAILURE() << "the locale " << name_ << " is not installed; tools/setup.sh generates it";
  }
  ~HostLocale() { setlocale(LC_ALL, "C"); }
  HostLocale(const HostLocale&) = delete;
  HostLocale& operator=(const HostLocale&) = delete;

  // Whether the locale is in force (the test has failed when it is not).
  bool set() const { return set_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool set_ = false;
};

}  // namespace korvane::test
