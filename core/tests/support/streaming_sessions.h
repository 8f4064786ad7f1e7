// SSH sessions through the exports in bulk, each with a shell printing a line
// at a steady pace into an output stream: for load tests and the memory
// benchmark.
#pragma once

#include <korvane_core.h>

#include <string>
#include <vector>

#include "support/sshd_server.h"

namespace korvane::test {

struct StreamingSession {
  std::string id;
  DartPort stream = 0;
  size_t received = 0;  // output bytes taken since `received` was last reset
};

// Creates and signs in `count` sessions with `key`, at most as many at once
// as sshd accepts unauthenticated connections.
std::vector<StreamingSession> connect_sessions(const SshdServer& server, const std::string& key, int count);

// Opens a shell that runs `loop` (a shell command line) and attaches a
// stream to it.
bool start_streaming(StreamingSession& session, const std::string& loop);

// Adds what arrived on the session's stream so far to `received`.
void take_output(StreamingSession& session);

}  // namespace korvane::test
