// The container and cluster tools: none of the verbs that start, build or
// copy into a container, or attach to one.
#include <fmt/format.h>

#include "policy/programs.h"
#include "policy/words.h"

namespace korvane::mcp::rules {

namespace {

// Container tools run programs in containers: their verbs that start, build
// or copy into a container, or attach to one, are refused wherever they
// stand ("docker compose up", "docker container start").
// (Their reading forms stay: "docker buildx ls", "kubectl rollout status",
// "kubectl apply view-last-applied".)
constexpr std::string_view kContainerVerbs =
    "run exec create start restart unpause up build bake cp attach scale watch play deploy unshare";
constexpr std::string_view kKubectlVerbs =
    "run exec debug apply create replace patch edit set scale autoscale restart undo resume cp attach";

std::optional<std::string> container_refusal(std::string_view p, std::span<const std::string_view> args) {
  const std::string_view verbs = p == "kubectl" ? kKubectlVerbs : kContainerVerbs;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool reads = args[i] == "apply" && i + 1 < args.size() && args[i + 1] == "view-last-applied";
    if (!reads && in_list(verbs, args[i])) {
      return fmt::format("`{}`: {} starts, builds, changes or copies into a container, or attaches to one", p,
                         args[i]);
    }
  }
  return std::nullopt;
}

}  // namespace

constexpr DeniedWords kContainerDenials{
    .programs = "docker podman nerdctl docker-compose podman-compose kubectl",
    .arguments = container_refusal,
};

}  // namespace korvane::mcp::rules
