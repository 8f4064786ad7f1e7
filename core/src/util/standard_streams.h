// What the library writes to the host process's standard output and error:
// the log's lines, notes about its settings, sign-in reports. The host owns
// those descriptors and their readers, and a reader that has gone or stopped
// reading must cost nothing but the lines: a write must neither raise
// SIGPIPE, whose default ends the process (a desktop program need not ignore
// it), nor wait for room without end. The host's signal dispositions and the
// descriptors' flags stay as the host set them.
#pragma once

#include <string_view>

namespace korvane {

enum class StandardStream { Output, Error };

// Writes `text` whole, or as much of it as the reader takes: while the
// stream has no room, waits a short while for the reader to catch up, and
// after a wait in vain, not at all until a text goes through again. What
// cannot be written is dropped. SIGPIPE raised by the write is taken back
// before it reaches the process (one already pending stays). Keeps errno.
void write_standard(StandardStream stream, std::string_view text);

}  // namespace korvane
