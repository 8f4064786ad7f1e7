/*
 * Keeps a registry of SSH sessions by id, where each id maps to a slot whose own mutex guards the
 * session, its registered forwards and its unlisted stop switches. Every path that takes things
 * out of the table (replacement in add, remove, remove_if_closed, remove_closed) empties slots
 * through take_all into a Removed, and the caller runs finish once no lock is held. A long
 * operation must call begin_session_operation and then store_session: the first sets out_ and
 * moves the session out, and the second clears out_ and puts the session back, or hands it to the
 * caller when the slot was emptied meanwhile. Lookups by forward id or listen address scan every
 * slot, locking one at a time.
 */
#include "ssh/ssh_sessions.h"

#include "util/process_wide.h"

namespace korvane::ssh {

void Removed::finish() {
  // Listeners are stopped before their sessions disconnect; the vectors are cleared so a second
  // finish does nothing.
  for (auto& abort : aborts) abort();
  aborts.clear();
  for (auto& session : sessions) session->disconnect();
  sessions.clear();
}

bool SshSessionSlot::take_all(Removed& removed) {
  std::lock_guard lock(mutex_);
  // Set even while the session is out, so add_forward and add_unlisted refuse the slot and
  // store_session does not put the session back.
  gone_ = true;
  if (session_) removed.sessions.push_back(std::move(session_));
  for (auto& [id, forward] : forwards_) {
    if (forward.abort) removed.aborts.push_back(std::move(forward.abort));
  }
  forwards_.clear();
  for (auto& [addr, abort] : unlisted_) removed.aborts.push_back(std::move(abort));
  unlisted_.clear();
  // While out_ holds, the slot must stay in the table: the id then reads as busy and store_session
  // can still find it.
  return !out_;
}

bool SshSessionSlot::closed() {
  std::lock_guard lock(mutex_);
  return session_ && session_->is_closed();
}

SshSessions& SshSessions::get() { return process_wide<SshSessions>(); }

Removed SshSessions::add(const std::string& id, std::unique_ptr<SshSession> session) {
  Removed removed;
  if (auto replaced = table_.put(id, std::make_shared<SshSessionSlot>(std::move(session)))) {
    // The old slot has already lost its id to the new one, so take_all's answer is not needed
    // here.
    replaced->take_all(removed);
  }
  return removed;
}

Result<std::unique_ptr<SshSession>> SshSessions::begin_session_operation(const std::string& id) {
  auto slot = table_.find(id);
  if (!slot) return Err{std::string(kSessionNotFound)};
  std::lock_guard lock(slot->mutex_);
  // out_ is tested before session_, because a null session_ while out means busy rather than
  // missing.
  if (slot->out_) return Err{std::string(kOperationInProgress)};
  if (!slot->session_) return Err{std::string(kSessionNotFound)};
  slot->out_ = true;
  return std::move(slot->session_);
}

std::unique_ptr<SshSession> SshSessions::store_session(const std::string& id, std::unique_ptr<SshSession> session) {
  auto slot = table_.find(id);
  if (!slot) return session;
  {
    std::lock_guard lock(slot->mutex_);
    // Without a matching begin_session_operation nothing changes, and the session goes back to the
    // caller.
    if (!slot->out_) return session;
    slot->out_ = false;
    if (!slot->gone_) {
      slot->session_ = std::move(session);
      return nullptr;
    }
  }
  // Disconnected while out: its slot leaves with it.
  table_.remove_if(id, [&slot](SshSessionSlot& kept) { return &kept == slot.get(); });
  return session;
}

Result<std::shared_ptr<Connection>> SshSessions::session_for_call(const std::string& id) {
  return with_session(id, [](SshSession* session) -> Result<std::shared_ptr<Connection>> {
    if (!session) return Err{std::string(kSessionNotFound)};
    if (!session->handle()) return Err{KorvaneError::ssh_connection("Not connected").to_string()};
    return session->handle();
  });
}

Result<std::shared_ptr<SftpClient>> SshSessions::session_sftp(const std::string& id) {
  return with_session(id, [](SshSession* session) -> Result<std::shared_ptr<SftpClient>> {
    if (!session) return Err{std::string(kSessionNotFound)};
    auto sftp = session->sftp_handle();
    if (!sftp) return Err{sftp.error().to_string()};
    return std::move(*sftp);
  });
}

Removed SshSessions::remove(const std::string& id) {
  Removed removed;
  table_.remove_if(id, [&removed](SshSessionSlot& slot) { return slot.take_all(removed); });
  return removed;
}

// The test and the removal happen under the table's lock, so a reconnect
// that takes the ended session out meanwhile keeps its slot.
Removed SshSessions::remove_if_closed(const std::string& id) {
  Removed removed;
  if (auto slot = table_.remove_if(id, [](SshSessionSlot& slot) { return slot.closed(); })) slot->take_all(removed);
  return removed;
}

std::vector<std::string> SshSessions::remove_closed(Removed& removed) {
  std::vector<std::string> ids;
  auto slots = table_.remove_where([&ids](const std::string& id, SshSessionSlot& slot) {
    // A slot whose session is out has a null session_ and never counts as closed here, so every
    // slot removed below has out_ false.
    if (!slot.closed()) return false;
    ids.push_back(id);
    return true;
  });
  for (auto& slot : slots) slot->take_all(removed);
  return ids;
}

bool SshSessions::add_forward(const std::string& forward_id, ForwardEntry entry) {
  auto slot = table_.find(entry.session_id);
  if (!slot) return false;
  std::lock_guard lock(slot->mutex_);
  // A gone_ slot is still in the table only while its session is out; a forward registered now
  // would never be stopped.
  if (slot->gone_) return false;
  slot->forwards_.emplace(forward_id, std::move(entry));
  return true;
}

std::optional<ForwardEntry> SshSessions::take_forward(const std::string& forward_id) {
  for (auto& [id, slot] : table_.entries()) {
    std::lock_guard lock(slot->mutex_);
    if (auto node = slot->forwards_.extract(forward_id)) return std::move(node.mapped());
  }
  return std::nullopt;
}

void SshSessions::each_forward(const std::function<void(const std::string&, const ForwardEntry&)>& f) {
  for (auto& [id, slot] : table_.entries()) {
    std::lock_guard lock(slot->mutex_);
    // f runs with this slot's std::mutex held, and that mutex is not recursive, so f must not call
    // back into SshSessions.
    for (const auto& [forward_id, entry] : slot->forwards_) f(forward_id, entry);
  }
}

bool SshSessions::add_unlisted(const std::string& session_id, const std::string& listen_addr,
                               std::function<void()> abort) {
  // Only a listener that ended by itself can have left the same address
  // behind, on this session or another; its switch is forgotten.
  for (auto& [id, slot] : table_.entries()) {
    std::lock_guard lock(slot->mutex_);
    // Clearing the address from every slot first means this call leaves the new switch as the only
    // one under that address.
    slot->unlisted_.erase(listen_addr);
  }
  auto slot = table_.find(session_id);
  if (!slot) return false;
  std::lock_guard lock(slot->mutex_);
  if (slot->gone_) return false;
  // operator[] replaces any switch already stored under the address on this slot.
  slot->unlisted_[listen_addr] = std::move(abort);
  return true;
}

std::function<void()> SshSessions::take_unlisted(const std::string& listen_addr) {
  for (auto& [id, slot] : table_.entries()) {
    std::lock_guard lock(slot->mutex_);
    if (auto node = slot->unlisted_.extract(listen_addr)) return std::move(node.mapped());
  }
  return nullptr;
}

}  // namespace korvane::ssh
