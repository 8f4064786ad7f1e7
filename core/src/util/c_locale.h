// The C locale held on the calling thread, for a library that reads and
// writes numbers by the locale of the process and has no locale-free
// interface of its own (libbson's JSON reader and writer). A desktop host
// sets the user's locale for the whole process, where "1,5" is a number and
// "1.5" is one and a half of a token; the process's locale is the host's and
// stays as it is.
#pragma once

#include <locale.h>

namespace korvane {

class CLocaleOnThread {
 public:
  CLocaleOnThread();
  ~CLocaleOnThread();
  CLocaleOnThread(const CLocaleOnThread&) = delete;
  CLocaleOnThread& operator=(const CLocaleOnThread&) = delete;

 private:
  locale_t previous_ = nullptr;  // absent when the C locale could not be made
};

}  // namespace korvane
