/*
 * Implements the registry calls over one process-wide SessionTable of Handles. register_session
 * stores a handle under fresh UUID text. send, status and subscribe look that id up and work on
 * the handle's command queue or shared state. disconnect takes the entry out of the table first,
 * so later calls with that id fail with the shared not-found text.
 */
#include "remote_desktop/sessions.h"

#include "ssh/host.h"
#include "util/process_wide.h"
#include "util/session_table.h"

namespace korvane::remote_desktop {

namespace {

constexpr const char* kNotFound = "remote desktop session not found";

SessionTable<Handle>& table() { return process_wide<SessionTable<Handle>>(); }

}  // namespace

std::string register_session(Handle handle) {
  std::string id = ssh::uuid_text(ssh::random_uuid());
  table().put(id, std::make_shared<Handle>(std::move(handle)));
  return id;
}

Result<void> send(const std::string& id, Command command) {
  auto handle = table().find(id);
  if (!handle) return Err{kNotFound};
  // The queue never refuses a command for load, so a failed try_send here means the session's loop
  // has already closed it.
  if (!handle->commands->try_send(std::move(command))) return Err{"the remote desktop session has ended"};
  return {};
}

Result<Status> status(const std::string& id) {
  auto handle = table().find(id);
  if (!handle) return Err{kNotFound};
  return handle->shared->snapshot();
}

void disconnect(const std::string& id) {
  // The close is queued only if the id was present. A false try_send is ignored because a loop
  // that has ended has nothing left to close.
  if (auto handle = table().remove(id)) handle->commands->try_send(CloseCommand{});
}

Result<void> subscribe(const std::string& id, EventSink sink) {
  auto handle = table().find(id);
  if (!handle) return Err{kNotFound};
  // The sink is installed before the snapshot is taken, so the Closed check below and the repaint
  // both reach the new subscriber.
  handle->shared->set_sink(std::move(sink));
  Status now = handle->shared->snapshot();
  if (now.state == State::Closed) {
    handle->shared->emit(ClosedEvent{now.message});
  } else {
    handle->commands->try_send(RepaintCommand{});
  }
  return {};
}

}  // namespace korvane::remote_desktop
