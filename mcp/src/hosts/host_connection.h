// Turns an inventory host id into a connected, signed-in SSH session: the
// one way every host tool gets its connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "hosts/config.h"
#include "server/call_stop.h"
#include "ssh/host.h"
#include "ssh/session.h"
#include "tools/tools.h"

namespace korvane::mcp {

// The SSH client's record of `host`: a fresh id, its display name, and the
// sign-in method of its auth (a fresh key id for key files, which name no
// stored key).
ssh::SshHost build_host(const HostConfig& host);

// Finds `host_id` (exactly) in `inventory`, refuses a blocked host, and signs
// in with the host's key file, password or agents. The caller owns the
// session: it disconnects it or keeps it. The call's stop aborts the
// connect and leaves nothing of it behind.
boost::asio::awaitable<Result<std::unique_ptr<ssh::SshSession>, ToolError>> connect_host(const Inventory& inventory,
                                                                                        std::string host_id,
                                                                                        const CallStop& stop);

}  // namespace korvane::mcp
