// The RDP module (module_abi.h), loaded on the first RDP connect from the
// directory of the file that holds this library's code (libkorvane_core.so,
// or a program linked with the library), never from the search path: the
// module is part of this library's installation, not a system library.
#pragma once

#include "remote_desktop/rdp/module_abi.h"
#include "util/result.h"

namespace korvane::remote_desktop::rdp {

// The loaded module, or a "[protocol]" text naming the file and the fix.
// Once loaded it stays; a failed load is tried again on the next connect.
Result<const korvane_rdp_module*> rdp_module();

}  // namespace korvane::remote_desktop::rdp
