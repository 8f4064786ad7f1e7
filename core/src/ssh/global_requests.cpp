#include "ssh/global_requests.h"

#include <libssh/server.h>  // ssh_send_keepalive, which clients use too

#include <algorithm>
#include <cstdint>
#include <memory>

#include "log.h"

namespace korvane::ssh {

namespace {
constexpr std::string_view kTarget = "korvane_core::ssh";
}

void GlobalRequests::service(ssh_session session) {
  while (!queue_.empty()) {
    Entry& head = queue_.front();
    int rc = head.step(session);
    if (rc == SSH_AGAIN) return;
    GlobalReply reply{rc, rc == SSH_OK ? std::string() : std::string(ssh_get_error(session))};
    auto done = std::move(head.done);
    queue_.pop_front();
    done(std::move(reply));
  }
}

void GlobalRequests::fail_all() {
  // Taken first: a request's `done` may queue another.
  auto queued = std::move(queue_);
  queue_.clear();
  for (auto& entry : queued) entry.done(std::nullopt);
}

void GlobalRequests::start_keepalive() {
  keepalive_on_ = true;
  next_keepalive_ = Clock::now() + config_.keepalive_interval;
  received_seen_ = received_.in_bytes;
}

int GlobalRequests::wait_ms() const {
  if (!keepalive_on_) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive_ - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 1, INT32_MAX));
}

// Keepalives go out only after an interval in which nothing arrived, and
// anything the server sends counts as an answer: a reply queued behind a bulk
// transfer must not get a busy connection dropped.
bool GlobalRequests::service_keepalive() {
  if (!keepalive_on_) return true;
  if (received_.in_bytes != received_seen_) {
    received_seen_ = received_.in_bytes;
    keepalive_unanswered_ = 0;
    next_keepalive_ = Clock::now() + config_.keepalive_interval;
    return true;
  }
  if (Clock::now() < next_keepalive_) return true;
  next_keepalive_ = Clock::now() + config_.keepalive_interval;
  if (keepalive_pending_) {
    if (++keepalive_unanswered_ >= config_.keepalive_max) {
      log::warn(kTarget, "No answer to {} keepalives from {}; dropping the connection", keepalive_unanswered_, host_);
      return false;
    }
    return true;
  }
  keepalive_pending_ = true;
  auto sent = std::make_shared<bool>(false);
  enqueue(
      [sent](ssh_session s) {
        if (!*sent) {
          *sent = true;
          ssh_send_keepalive(s);
          return SSH_AGAIN;
        }
        // libssh keeps one pending global reply; the next global request
        // call collects it without sending anything, so a cancel of no
        // forward reads the keepalive's answer.
        return ssh_channel_cancel_forward(s, "", 0);
      },
      [this](std::optional<GlobalReply> reply) {
        if (!reply) return;
        keepalive_pending_ = false;
        keepalive_unanswered_ = 0;
      });
  return true;
}

}  // namespace korvane::ssh
