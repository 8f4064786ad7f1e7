#include "bridge/handler.h"

#include "async/cpus.h"
#include "util/process_wide.h"

namespace korvane::bridge {

namespace {
// The generated layer and the runtime it runs on come from one build.
constexpr int kGeneratorVersion = 1;
constexpr int kRuntimeVersion = 1;
static_assert(kGeneratorVersion == kRuntimeVersion);
}  // namespace

BridgeHandler::BridgeHandler() : pool_(available_cpus()), runtime_(available_cpus()) {}

BridgeHandler& BridgeHandler::get() { return process_wide<BridgeHandler>(); }

bool BridgeHandler::answer_pending_callback(int32_t call_id) {
  std::lock_guard lock(pending_mutex_);
  return pending_.erase(call_id) > 0;
}

}  // namespace korvane::bridge
