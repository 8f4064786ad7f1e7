#include "ssh/steppers.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvane::ssh {

namespace {

Result<void> closed_before(const Step& step) {
  return Err{fmt::format("the server closed the channel before it answered {}", step.what)};
}

}  // namespace

void Steppers::open(ssh_channel channel, Step step, Done done) {
  auto& s = steppers_.emplace_back();
  s.channel = channel;
  s.opening = true;
  s.steps.push_back(std::move(step));
  s.done = std::move(done);
}

void Steppers::request(ssh_channel channel, std::vector<Step> steps, Done done) {
  auto& s = steppers_.emplace_back();
  s.channel = channel;
  s.steps.assign(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
  s.done = std::move(done);
}

std::optional<Result<void>> Steppers::advance(Stepper& s, ssh_session session, const Watched& watched,
                                              Clock::time_point now) {
  if (s.outcome) return std::move(*s.outcome);
  while (!s.steps.empty()) {
    const Step& step = s.steps.front();
    // A request is made only on a channel the connection still watches: one
    // the server has closed would never have it answered. (A request sent
    // already is settled by channel_gone before its channel goes.)
    if (!s.opening && !s.deadline && !watched(s.channel)) return closed_before(step);
    s.fresh = false;
    int rc = step.call(s.channel);
    if (rc == SSH_AGAIN) {
      if (!s.deadline) {
        s.deadline = now + limit_;
      } else if (now >= *s.deadline) {
        return Err{fmt::format("the server did not answer {} within {} seconds", step.what, limit_.count())};
      }
      return std::nullopt;
    }
    s.deadline.reset();
    if (rc != SSH_OK && !step.refusal_ignored) return Err{std::string(ssh_get_error(session))};
    s.steps.pop_front();
  }
  return Result<void>{};
}

void Steppers::service(ssh_session session, const Watched& watched) {
  // A `done` may start further steppers, which go out in this turn too.
  do {
    pass(session, watched);
  } while (has_fresh());
}

void Steppers::pass(ssh_session session, const Watched& watched) {
  const auto now = Clock::now();
  for (auto it = steppers_.begin(); it != steppers_.end();) {
    auto outcome = advance(*it, session, watched, now);
    if (!outcome) {
      ++it;
      continue;
    }
    if (!it->done) {  // an opening given up earlier, now answered
      if (outcome->ok()) ssh_channel_close(it->channel);
      ssh_channel_free(it->channel);
      it = steppers_.erase(it);
      continue;
    }
    Done done = std::move(it->done);
    it->done = nullptr;
    // Only an opening that ran out of time still has its deadline: it goes on
    // without its caller.
    if (it->opening && it->deadline) {
      it->deadline.reset();
      ++it;
    } else {
      if (it->opening && !outcome->ok()) ssh_channel_free(it->channel);
      it = steppers_.erase(it);
    }
    done(std::move(*outcome));
  }
}

void Steppers::channel_gone(ssh_channel channel, ssh_session session) {
  for (auto& s : steppers_) {
    if (s.channel != channel || s.opening || s.outcome) continue;
    // libssh keeps the answers that came before the close: the request sent
    // last, if answered, is answered now; what was not sent never will be.
    while (!s.steps.empty() && !s.outcome) {
      const Step& step = s.steps.front();
      int rc = s.deadline ? step.call(channel) : SSH_AGAIN;
      if (rc == SSH_AGAIN) {
        s.outcome = closed_before(step);
      } else if (rc != SSH_OK && !step.refusal_ignored) {
        s.outcome = Err{std::string(ssh_get_error(session))};
      } else {
        s.steps.pop_front();
        s.deadline.reset();
      }
    }
    if (!s.outcome) s.outcome = Result<void>{};
  }
}

void Steppers::fail_all() {
  // Taken first: a `done` may try to start another.
  auto ended = std::move(steppers_);
  steppers_.clear();
  for (auto& s : ended) {
    if (s.opening) ssh_channel_free(s.channel);
    if (s.done) s.done(Err{std::string("connection closed")});
  }
}

bool Steppers::awaiting() const { return !steppers_.empty(); }

bool Steppers::has_fresh() const {
  return std::any_of(steppers_.begin(), steppers_.end(), [](const Stepper& s) { return s.fresh || s.outcome; });
}

std::optional<Steppers::Clock::time_point> Steppers::next_deadline() const {
  std::optional<Clock::time_point> first;
  for (const auto& s : steppers_) {
    if (s.deadline && (!first || *s.deadline < *first)) first = s.deadline;
  }
  return first;
}

}  // namespace korvane::ssh
