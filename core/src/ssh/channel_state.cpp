/*
 * Gives the channel direction states printable names for the trace log and moves them forward
 * only. advance compares enumerators by their declared order, so a transition is taken only toward
 * a later state.
 */
#include "ssh/channel_state.h"

#include "log.h"

namespace korvane::ssh {

namespace {
constexpr std::string_view kTarget = "korvane_core::ssh";
}

std::string_view state_name(Sending state) {
  switch (state) {
    case Sending::Open: return "open";
    case Sending::EofQueued: return "eof queued";
    case Sending::EofSent: return "eof sent";
    case Sending::Closed: return "closed";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::string_view state_name(Receiving state) {
  switch (state) {
    case Receiving::Open: return "open";
    case Receiving::Eof: return "eof";
    case Receiving::Closed: return "closed";
  }
  return "?";
}

std::string_view state_name(SocketWriting state) {
  switch (state) {
    case SocketWriting::Open: return "open";
    case SocketWriting::Shut: return "shut";
  }
  return "?";
}

template <class State>
bool advance(State& state, State to, uint64_t channel, std::string_view direction) {
  // For example, Receiving::Closed to Receiving::Eof returns false without logging, as does a move
  // to the current state.
  if (to <= state) return false;
  log::trace(kTarget, "channel {}: {} {} -> {}", channel, direction, state_name(state), state_name(to));
  state = to;
  return true;
}

// The template is defined only in this file, so each state type that callers use needs its own
// explicit instantiation here.
template bool advance(Sending&, Sending, uint64_t, std::string_view);
template bool advance(Receiving&, Receiving, uint64_t, std::string_view);
template bool advance(SocketWriting&, SocketWriting, uint64_t, std::string_view);

}  // namespace korvane::ssh
