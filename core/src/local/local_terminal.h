// Local terminals: programs on the user's own machine in a pseudo-terminal,
// kept in a process-wide table under the GUI's session ids. Output is pushed
// into the GUI's stream once one is attached and held back until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/stream_sink.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::local {

// Output held back for a terminal without a stream: the most recent bytes
// up to this size; older ones are dropped first.
inline constexpr size_t kHeldOutputLimit = 1 << 20;

// Starts the command (or the user's shell) on a terminal of cols x rows (low
// 16 bits, at least 1). A session already under the id is closed.
Result<void> open(const std::string& session_id, const std::optional<std::string>& command,
                  const std::optional<std::string>& working_directory, int32_t cols, int32_t rows);
// Sends the held-back output into the sink as one item, then everything
// that follows. Replaces (and so ends) a stream attached before.
Result<void> attach_output(const std::string& session_id, bridge::StreamSink<Bytes> sink);
Result<void> write(const std::string& session_id, const Bytes& data);
Result<void> resize(const std::string& session_id, int32_t cols, int32_t rows);
// Kills the program; nothing happens for an unknown id.
void close(const std::string& session_id);

}  // namespace korvane::local
