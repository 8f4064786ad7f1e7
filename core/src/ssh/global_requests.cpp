#include "ssh/global_requests.h"

#include <libssh/server.h>  // ssh_send_keepalive, which clients use too

#include <algorithm>
#include <cstdint>
#include <memory>

#include "log.h"

namespace korvane::ssh {

namespace {
constexpr std::string_view kTarget = "korvane_core::ssh";
// A blocking call that took at least this long was waiting for the server.
constexpr auto kWaitedAtLeast = std::chrono::seconds(1);
}  // namespace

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

std::optional<GlobalRequests::Clock::duration> GlobalRequests::time_left() const {
  if (!keepalive_on_) return std::nullopt;
  const Clock::duration bound = config_.keepalive_interval * config_.keepalive_max;
  // A call's own request starts the count when nothing else waits.
  if (!unanswered_since_) return bound;
  return std::max(Clock::duration::zero(), *unanswered_since_ + bound - Clock::now());
}

int GlobalRequests::wait_ms() const {
  if (!keepalive_on_) return -1;
  auto wake = next_keepalive_;
  if (unanswered_since_) wake = std::min(wake, *unanswered_since_ + config_.keepalive_interval * config_.keepalive_max);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 1, INT32_MAX));
}

void GlobalRequests::waited(Clock::time_point began) {
  if (!keepalive_on_ || received_.in_bytes != received_seen_) return;
  // A call that returned sooner sent without waiting (keystrokes, a window
  // change) and asked the server nothing.
  if (Clock::now() - began < kWaitedAtLeast) return;
  if (!unanswered_since_ || began < *unanswered_since_) unanswered_since_ = began;
}

void GlobalRequests::awaiting_reply() {
  if (keepalive_on_ && !unanswered_since_) unanswered_since_ = Clock::now();
}

// Keepalives go out only after an interval in which nothing arrived, and
// anything the server sends counts as an answer: a reply queued behind a bulk
// transfer must not get a busy connection dropped.
bool GlobalRequests::service_keepalive() {
  if (!keepalive_on_) return true;
  const auto now = Clock::now();
  if (received_.in_bytes != received_seen_) {
    received_seen_ = received_.in_bytes;
    unanswered_since_.reset();
    next_keepalive_ = now + config_.keepalive_interval;
    return true;
  }
  if (unanswered_since_ && now - *unanswered_since_ >= config_.keepalive_interval * config_.keepalive_max) {
    log::warn(kTarget, "No answer from {} for {} s; dropping the connection", host_,
              std::chrono::duration_cast<std::chrono::seconds>(now - *unanswered_since_).count());
    return false;
  }
  if (now < next_keepalive_) return true;
  next_keepalive_ = now + config_.keepalive_interval;
  if (keepalive_pending_) return true;
  keepalive_pending_ = true;
  if (!unanswered_since_) unanswered_since_ = now;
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
        if (reply) keepalive_pending_ = false;
      });
  return true;
}

}  // namespace korvane::ssh
