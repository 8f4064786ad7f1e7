// The RDP stack logs through its own facility (WLog). Its messages are sent
// into the library's log under the target
// korvane_core::remote_desktop::rdp::stack, and the last warning or error it
// logged on the calling thread is kept, so that a failed connect can say what
// the stack saw.
#pragma once

#include <string>

#include "remote_desktop/rdp/module_abi.h"

namespace korvane::remote_desktop::rdp {

// Idempotent; call before the first use of the stack. The log lives as long
// as the process.
void route_stack_log(const korvane_rdp_log& log);
// The last warning or error the stack logged on this thread, then forgotten.
std::string take_stack_problem();

}  // namespace korvane::remote_desktop::rdp
