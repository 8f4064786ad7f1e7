// What a server here does when an accept fails. The failures of the moment
// (the process or the system out of descriptors or memory, a client gone
// before it was taken) say nothing of the listener, whose clients wait in
// its queue meanwhile: the server pauses and accepts again, and serves
// them once descriptors are free, instead of giving up its listener for
// good. Every other failure is the listener's own.
#pragma once

#include <cerrno>
#include <chrono>

namespace korvane::net {

// Long enough not to spin while the waiting client makes every accept fail
// at once, short enough that it hardly notices.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

inline bool accept_may_succeed_later(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

}  // namespace korvane::net
