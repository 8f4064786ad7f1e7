// What a catch (...) may stop. A host can end one of our threads from inside
// a function of its own that we call (the GUI's posting function: an
// interpreter shutting down ends every thread that asks for its lock with
// pthread_exit). The thread then unwinds by a forced unwind, which is no C++
// exception: it has no exception pointer, and a handler that swallows it
// ends the process.
#pragma once

#include <exception>

namespace korvane {

// Inside a catch (...): the exception caught, to keep or report; anything
// that is no C++ exception (a forced unwind, a foreign exception) is
// rethrown so that it goes on.
inline std::exception_ptr caught_exception() {
  std::exception_ptr caught = std::current_exception();
  if (!caught) throw;
  return caught;
}

}  // namespace korvane
