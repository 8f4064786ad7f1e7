// The RDP stack logs through its own facility (WLog). Its messages are sent
// into ours under the target korvane_core::remote_desktop::rdp::stack, and
// the last warning or error it logged on the calling thread is kept, so that
// a failed connect can say what the stack saw.
#pragma once

#include <string>

namespace korvane::remote_desktop::rdp {

// Idempotent; call before the first use of the stack.
void route_stack_log();
// The last warning or error the stack logged on this thread, then forgotten.
std::string take_stack_problem();

}  // namespace korvane::remote_desktop::rdp
