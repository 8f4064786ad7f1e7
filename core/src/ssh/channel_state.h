// The state of each direction of a channel the connection watches. A
// direction only ever moves forward (a later state is never left for an
// earlier one), and every move is logged at trace level with the channel.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::ssh {

// What this end sends on the channel.
enum class Sending : uint8_t {
  Open,       // queued bytes go out as the peer's window allows
  EofQueued,  // the end of file goes once the queue is empty
  EofSent,
  Closed,     // the peer closed the channel: nothing more goes out
};

// What the peer sends on it.
enum class Receiving : uint8_t {
  Open,
  Eof,     // its end of file came
  Closed,  // it closed the channel
};

// Where the socket of a pump stands as the channel's data goes to it.
enum class SocketWriting : uint8_t {
  Open,
  Shut,  // nothing more goes to the socket: shut down, or its reader is gone
};

std::string_view state_name(Sending state);
std::string_view state_name(Receiving state);
std::string_view state_name(SocketWriting state);

// Moves `state` to `to` unless it is there or past it already; a move is
// logged as "channel <id>: <direction> <from> -> <to>". True when it moved.
template <class State>
bool advance(State& state, State to, uint64_t channel, std::string_view direction);

}  // namespace korvane::ssh
