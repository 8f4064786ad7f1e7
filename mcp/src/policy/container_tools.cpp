// The records of the container and cluster tools: each one's reading verbs,
// their options, and the options refused where they are known. The options
// and their values follow each program's --help (nerdctl's its documented
// usage); a value-taking option marked as a flag would let a refused option
// pass as its value, so the two are never mixed up.
#include "policy/container_rules.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvane::mcp::containers {

namespace {

using rules::in_list;
using rules::spelled;

// ---- what the operands and values may be ----

// kubectl fetches a -f that names a URL; its value is a comma-separated
// list.
std::optional<std::string> local_manifests(const rules::Given& given) {
  for (const rules::GivenOption& o : given.options) {
    if (!in_list("f filename", o.name) || !o.value) continue;
    std::string items(*o.value);
    std::replace(items.begin(), items.end(), ',', ' ');
    bool remote = false;
    rules::for_each_word(items, [&](std::string_view item) {
      remote = remote || item.find("://") != std::string_view::npos;
    });
    if (remote) return fmt::format("{} {} is fetched from another host", spelled(o.name), *o.value);
  }
  return std::nullopt;
}

// docker compose loads a compose file named by a URL (oci://, a git
// repository) from another host.
std::optional<std::string> local_compose_files(const rules::Given& given) {
  for (const rules::GivenOption& o : given.options) {
    if (!in_list("f file", o.name) || !o.value) continue;
    if (o.value->find("://") != std::string_view::npos || o.value->starts_with("git@")) {
      return fmt::format("{} {} is fetched from another host", spelled(o.name), *o.value);
    }
  }
  return std::nullopt;
}

// podman top passes words that are not its format descriptors to the
// container's own ps, which it runs in the container.
constexpr std::string_view kTopDescriptors =
    "args capamb capbnd capeff capinh capprm comm etime group groups hgroup hgroups hpid huser label nice pcpu "
    "pgid pid ppid rgroup rss ruser seccomp state stime time tty user vsz %C %G %P %U %a %c %g %n %p %r %t %u %x "
    "%y %z";

std::optional<std::string> top_descriptors(const rules::Given& given) {
  const size_t first = given.has("l latest") ? 0 : 1;  // the container, unless --latest names it
  for (size_t i = first; i < given.operands.size(); ++i) {
    if (!in_list(kTopDescriptors, given.operands[i])) {
      return fmt::format("top {} is not a format descriptor: podman would run the container's own ps with it",
                         given.operands[i]);
    }
  }
  return std::nullopt;
}

// ---- docker ----

constexpr std::string_view kDockerPs = "a all f= filter= format= n= last= l latest no-trunc q quiet s size";
constexpr std::string_view kDockerImages = "a all digests f= filter= format= no-trunc q quiet tree";
constexpr std::string_view kDockerLogs = "details f follow since= n= tail= t timestamps until=";
constexpr std::string_view kDockerHistory = "format= H human no-trunc platform= q quiet";
constexpr std::string_view kDockerStats = "a all format= no-stream no-trunc";
constexpr std::string_view kDockerEvents = "f= filter= format= since= until=";
constexpr std::string_view kFormat = "f= format=";
constexpr std::string_view kListed = "f= filter= format= q quiet";

constexpr Verb kDockerContainer[] = {
    {.names = "ls list ps", .options = kDockerPs},
    {.names = "inspect", .options = "f= format= s size"},
    {.names = "logs", .options = kDockerLogs},
    {.names = "top", .operands_end_options = true},
    {.names = "stats", .options = kDockerStats},
    {.names = "port"},
    {.names = "diff"},
};
constexpr Verb kDockerImage[] = {
    {.names = "ls list", .options = kDockerImages},
    {.names = "inspect", .options = "f= format= platform="},
    {.names = "history", .options = kDockerHistory},
};
constexpr Verb kDockerSystem[] = {
    {.names = "df", .options = "format= v verbose"},
    {.names = "info", .options = kFormat},
    {.names = "events", .options = kDockerEvents},
};
constexpr Verb kDockerVolume[] = {{.names = "ls list", .options = "cluster f= filter= format= q quiet"},
                                  {.names = "inspect", .options = kFormat}};
constexpr Verb kDockerNetwork[] = {{.names = "ls list", .options = "f= filter= format= no-trunc q quiet"},
                                   {.names = "inspect", .options = "f= format= v verbose"}};
constexpr Verb kDockerContext[] = {
    {.names = "ls list", .options = "format= q quiet"}, {.names = "inspect", .options = kFormat}, {.names = "show"}};
constexpr Verb kDockerNode[] = {{.names = "ls list", .options = kListed},
                                {.names = "inspect", .options = "f= format= pretty"}};
constexpr Verb kDockerService[] = {
    {.names = "ls list", .options = kListed},
    {.names = "ps", .options = "f= filter= format= no-resolve no-trunc q quiet"},
    {.names = "logs", .options = "details f follow no-resolve no-task-ids no-trunc raw since= n= tail= t timestamps"},
    {.names = "inspect", .options = "f= format= pretty"},
};
constexpr Verb kDockerStack[] = {
    {.names = "ls list", .options = "format="},
    {.names = "ps", .options = "f= filter= format= no-resolve no-trunc q quiet"},
    {.names = "services", .options = kListed},
};
constexpr Verb kDockerPlugin[] = {{.names = "ls list", .options = "f= filter= format= no-trunc q quiet"},
                                  {.names = "inspect", .options = kFormat}};
constexpr Verb kDockerListOnly[] = {{.names = "ls list", .options = kListed}};

// The compose plugin (Compose v2); its project options hold for its verbs.
constexpr rules::Refusal kDockerComposeRefused[] = {
    {"o output", "writes the configuration to a file"},
    {"resolve-image-digests lock-image-digests", "asks the image's registry, another host"},
};
constexpr Verb kDockerComposeVerbs[] = {
    {.names = "ps", .options = "a all filter= format= no-trunc orphans q quiet services status="},
    {.names = "logs", .options = "f follow index= no-color no-log-prefix since= n= tail= t timestamps until="},
    {.names = "config convert",
     .options = "environment format= hash= images models networks no-consistency no-env-resolution no-interpolate "
                "no-normalize no-path-resolution profiles q quiet services variables volumes",
     .refused = kDockerComposeRefused},
    {.names = "ls", .options = "a all filter= format= q quiet"},
    {.names = "images", .options = "format= q quiet"},
    {.names = "top"},
    {.names = "port", .options = "index= protocol="},
    {.names = "version", .options = "f= format= short"},
    {.names = "events", .options = "json since= until="},
};
constexpr Verb kDockerBuildx[] = {{.names = "ls", .options = "format= no-trunc"}, {.names = "version"}};

constexpr rules::Refusal kDockerRefused[] = {
    {"H host c context", "reaches another daemon"},
    {"config", "chooses another configuration folder, whose plugins and credential helpers run"},
    {"tls tlsverify tlscacert tlscert tlskey", "chooses how and with which credentials a daemon is reached"},
};
constexpr Verb kDockerVerbs[] = {
    {.names = "ps", .options = kDockerPs},
    {.names = "images", .options = kDockerImages},
    {.names = "logs", .options = kDockerLogs},
    {.names = "inspect", .options = "f= format= s size type="},
    {.names = "top", .operands_end_options = true},
    {.names = "stats", .options = kDockerStats},
    {.names = "port"},
    {.names = "diff"},
    {.names = "history", .options = kDockerHistory},
    {.names = "version", .options = kFormat},
    {.names = "info", .options = kFormat},
    {.names = "events", .options = kDockerEvents},
    {.names = "container", .verbs = kDockerContainer},
    {.names = "image", .verbs = kDockerImage},
    {.names = "system", .verbs = kDockerSystem},
    {.names = "volume", .verbs = kDockerVolume},
    {.names = "network", .verbs = kDockerNetwork},
    {.names = "context", .verbs = kDockerContext},
    {.names = "node", .verbs = kDockerNode},
    {.names = "service", .verbs = kDockerService},
    {.names = "stack", .verbs = kDockerStack},
    {.names = "plugin", .verbs = kDockerPlugin},
    {.names = "secret", .verbs = kDockerListOnly},
    {.names = "config", .verbs = kDockerListOnly},
    {.names = "compose",
     .inherited = "all-resources ansi= compatibility dry-run env-file= f= file= parallel= profile= progress= "
                  "project-directory= p= project-name=",
     .verbs = kDockerComposeVerbs,
     .check = local_compose_files},
    {.names = "buildx", .verbs = kDockerBuildx},
};
// Its global options come before the verb.
constexpr Verb kDocker = {.names = "docker",
                          .options = "D debug l= log-level= v version",
                          .refused = kDockerRefused,
                          .verbs = kDockerVerbs};

// ---- podman ----

constexpr std::string_view kPodmanPs =
    "a all external f= filter= format= n= last= l latest no-trunc noheading ns p pod q quiet s size sort= w= watch=";
constexpr std::string_view kPodmanImages =
    "a all digests f= filter= format= history no-trunc n noheading q quiet sort=";
constexpr std::string_view kPodmanLogs = "color f follow l latest n names since= tail= t timestamps until=";
constexpr std::string_view kPodmanStats = "a all format= i= interval= l latest no-reset no-stream no-trunc";
constexpr std::string_view kPodmanHistory = "format= H human no-trunc q quiet";
constexpr std::string_view kPodmanEvents = "f= filter= format= no-trunc since= until=";
constexpr std::string_view kPodmanList = "f= filter= format= noheading q quiet";

constexpr Verb kPodmanContainer[] = {
    {.names = "ls list ps", .options = kPodmanPs},
    {.names = "inspect", .options = "f= format= l latest s size"},
    {.names = "logs", .options = kPodmanLogs},
    {.names = "top", .options = "l latest", .check = top_descriptors, .operands_end_options = true},
    {.names = "stats", .options = kPodmanStats},
    {.names = "port", .options = "a all l latest"},
    {.names = "diff", .options = "format= l latest"},
    {.names = "exists", .options = "external"},
};
constexpr Verb kPodmanImage[] = {
    {.names = "ls list", .options = kPodmanImages}, {.names = "inspect", .options = kFormat},
    {.names = "history", .options = kPodmanHistory}, {.names = "tree", .options = "whatrequires"},
    {.names = "exists"},
    {.names = "diff", .options = "format="},
};
constexpr Verb kPodmanConnection[] = {{.names = "list ls", .options = "f= format= q quiet"}};
constexpr Verb kPodmanSystem[] = {
    {.names = "df", .options = "format= v verbose"},
    {.names = "info", .options = kFormat},
    {.names = "connection", .verbs = kPodmanConnection},
};
constexpr Verb kPodmanVolume[] = {
    {.names = "ls list", .options = kPodmanList}, {.names = "inspect", .options = "a all f= format="},
    {.names = "exists"}};
constexpr Verb kPodmanNetwork[] = {
    {.names = "ls", .options = "f= filter= format= no-trunc noheading q quiet"},
    {.names = "inspect", .options = kFormat},
    {.names = "exists"}};
constexpr Verb kPodmanPod[] = {
    {.names = "ps ls list",
     .options = "ctr-ids ctr-names ctr-status f= filter= format= l latest no-trunc noheading ns q quiet sort="},
    {.names = "inspect", .options = "f= format= l latest"},
    {.names = "top", .options = "l latest", .check = top_descriptors, .operands_end_options = true},
    {.names = "stats", .options = "a all format= l latest no-reset no-stream"},
    {.names = "logs", .options = "color c= container= f follow l latest n names since= tail= t timestamps until="},
    {.names = "exists"},
};
constexpr Verb kPodmanSecret[] = {{.names = "ls list", .options = kPodmanList},
                                  {.names = "inspect", .options = "f= format= pretty"}};

constexpr rules::Refusal kPodmanRefused[] = {
    {"c connection url r remote identity ssh", "reaches another podman service"},
    {"runtime runtime-flag conmon network-cmd-path hooks-dir", "chooses a program podman runs"},
    {"root runroot storage-driver storage-opt tmpdir volumepath namespace network-config-dir cgroup-manager "
     "events-backend",
     "chooses where podman keeps its state or how it runs containers"},
    {"cpu-profile memory-profile", "writes a file"},
};
constexpr Verb kPodmanVerbs[] = {
    {.names = "ps", .options = kPodmanPs},
    {.names = "images", .options = kPodmanImages},
    {.names = "logs", .options = kPodmanLogs},
    {.names = "inspect", .options = "f= format= l latest s size t= type="},
    {.names = "top", .options = "l latest", .check = top_descriptors, .operands_end_options = true},
    {.names = "stats", .options = kPodmanStats},
    {.names = "port", .options = "a all l latest"},
    {.names = "diff", .options = "format= l latest"},
    {.names = "history", .options = kPodmanHistory},
    {.names = "version", .options = kFormat},
    {.names = "info", .options = kFormat},
    {.names = "events", .options = kPodmanEvents},
    {.names = "container", .verbs = kPodmanContainer},
    {.names = "image", .verbs = kPodmanImage},
    {.names = "system", .verbs = kPodmanSystem},
    {.names = "volume", .verbs = kPodmanVolume},
    {.names = "network", .verbs = kPodmanNetwork},
    {.names = "pod", .verbs = kPodmanPod},
    {.names = "secret", .verbs = kPodmanSecret},
};
// Its global options hold after the verb too.
constexpr Verb kPodman = {.names = "podman",
                          .options = "v version",
                          .inherited = "log-level= noout",
                          .refused = kPodmanRefused,
                          .verbs = kPodmanVerbs};

// ---- nerdctl (its documented usage: it is not in Debian) ----

constexpr std::string_view kNerdctlPs = "a all f= filter= format= n= last= no-trunc q quiet s size";
constexpr std::string_view kNerdctlImages = "a all digests f= filter= format= names no-trunc q quiet";
constexpr std::string_view kNerdctlLogs = "f follow n= tail= since= until= t timestamps";
constexpr std::string_view kNerdctlStats = "a all format= no-stream no-trunc";
constexpr std::string_view kNerdctlHistory = "format= H human no-trunc q quiet";
constexpr std::string_view kNerdctlInfo = "f= format= mode=";

constexpr Verb kNerdctlContainer[] = {
    {.names = "ls list ps", .options = kNerdctlPs},
    {.names = "inspect", .options = "f= format= mode= s size"},
    {.names = "logs", .options = kNerdctlLogs},
    {.names = "top", .operands_end_options = true},
    {.names = "stats", .options = kNerdctlStats},
    {.names = "port"},
};
constexpr Verb kNerdctlImage[] = {{.names = "ls list", .options = kNerdctlImages},
                                  {.names = "inspect", .options = "f= format= mode= platform="},
                                  {.names = "history", .options = kNerdctlHistory}};
constexpr Verb kNerdctlSystem[] = {{.names = "info", .options = kNerdctlInfo},
                                   {.names = "events", .options = "f= filter= format="}};
constexpr Verb kNerdctlVolume[] = {{.names = "ls list", .options = "f= filter= format= q quiet s size"},
                                   {.names = "inspect", .options = "f= format= s size"}};
constexpr Verb kNerdctlNetwork[] = {{.names = "ls list", .options = kListed},
                                    {.names = "inspect", .options = "f= format= mode="}};
constexpr Verb kNerdctlNamespace[] = {{.names = "ls list", .options = "format= q quiet"}};

constexpr rules::Refusal kNerdctlRefused[] = {
    {"H host a address", "reaches another containerd"},
    {"cni-path cni-netconfpath", "chooses programs nerdctl runs"},
    {"data-root snapshotter storage-driver cgroup-manager hosts-dir insecure-registry",
     "chooses where nerdctl keeps its state or how it reaches registries"},
};
constexpr Verb kNerdctlVerbs[] = {
    {.names = "ps", .options = kNerdctlPs},
    {.names = "images", .options = kNerdctlImages},
    {.names = "logs", .options = kNerdctlLogs},
    {.names = "inspect", .options = "f= format= mode= s size type="},
    {.names = "top", .operands_end_options = true},
    {.names = "stats", .options = kNerdctlStats},
    {.names = "port"},
    {.names = "history", .options = kNerdctlHistory},
    {.names = "version", .options = kFormat},
    {.names = "info", .options = kNerdctlInfo},
    {.names = "events", .options = "f= filter= format="},
    {.names = "container", .verbs = kNerdctlContainer},
    {.names = "image", .verbs = kNerdctlImage},
    {.names = "system", .verbs = kNerdctlSystem},
    {.names = "volume", .verbs = kNerdctlVolume},
    {.names = "network", .verbs = kNerdctlNetwork},
    {.names = "namespace ns", .verbs = kNerdctlNamespace},
};
constexpr Verb kNerdctl = {.names = "nerdctl",
                           .options = "v version",
                           .inherited = "n= namespace= debug debug-full",
                           .refused = kNerdctlRefused,
                           .verbs = kNerdctlVerbs};

// ---- docker-compose (Compose v1, docopt) and podman-compose (argparse) ----

constexpr rules::Refusal kComposeV1ConfigRefused[] = {
    {"resolve-image-digests", "asks the image's registry, another host"},
};
constexpr Verb kComposeV1Verbs[] = {
    {.names = "help"},
    {.names = "version", .options = "short"},
    {.names = "ps", .options = "q quiet services filter= a all"},
    {.names = "logs", .options = "no-color f follow t timestamps tail= no-log-prefix"},
    {.names = "config",
     .options = "no-interpolate q quiet profiles services volumes hash=",
     .refused = kComposeV1ConfigRefused},
    {.names = "images", .options = "q quiet"},
    {.names = "port", .options = "protocol= index="},
    {.names = "top"},
    {.names = "events", .options = "json"},
};
constexpr rules::Refusal kComposeV1Refused[] = {
    {"H host c context", "reaches another daemon"},
    {"tls tlsverify tlscacert tlscert tlskey skip-hostname-check",
     "chooses how and with which credentials a daemon is reached"},
};
constexpr Verb kComposeV1 = {.names = "docker-compose",
                             .options = "f= file= p= project-name= profile= verbose log-level= ansi= no-ansi v "
                                        "version project-directory= compatibility env-file=",
                             .refused = kComposeV1Refused,
                             .verbs = kComposeV1Verbs};

constexpr Verb kPodmanComposeVerbs[] = {
    {.names = "help"},
    {.names = "version"},
    {.names = "ps", .options = "q quiet"},
    {.names = "logs", .options = "f follow l latest n names since= t timestamps tail= until="},
};
constexpr rules::Refusal kPodmanComposeRefused[] = {
    {"podman-path", "chooses the program it runs as podman"},
    {"podman-args podman-pull-args podman-push-args podman-build-args podman-inspect-args podman-run-args "
     "podman-start-args podman-stop-args podman-rm-args podman-volume-args",
     "passes options to podman"},
};
constexpr Verb kPodmanCompose = {.names = "podman-compose",
                                 .options = "v version f= file= p= project-name= no-ansi no-cleanup dry-run",
                                 .refused = kPodmanComposeRefused,
                                 .verbs = kPodmanComposeVerbs};

// ---- kubectl ----

constexpr rules::Refusal kKustomize[] = {
    {"k kustomize", "builds a kustomization, which runs git for remote bases and can run plugins"},
};
constexpr std::string_view kPrinted = "allow-missing-template-keys o= output= show-managed-fields template=";

constexpr Verb kKubectlTop[] = {
    {.names = "node nodes no", .options = "no-headers l= selector= show-capacity sort-by= use-protocol-buffers"},
    {.names = "pod pods po",
     .options = "A all-namespaces containers field-selector= no-headers l= selector= sort-by= sum "
                "use-protocol-buffers"},
};
constexpr rules::Refusal kClusterDumpRefused[] = {{"output-directory", "writes files"}};
constexpr Verb kKubectlClusterInfo[] = {
    {.names = "dump",
     .options = "A all-namespaces allow-missing-template-keys namespaces= o= output= pod-running-timeout= "
                "show-managed-fields template=",
     .refused = kClusterDumpRefused},
};
constexpr Verb kKubectlRollout[] = {
    {.names = "status",
     .options = "f= filename= R recursive revision= l= selector= timeout= w watch",
     .refused = kKustomize,
     .check = local_manifests},
    {.names = "history",
     .options = "allow-missing-template-keys f= filename= o= output= R recursive revision= l= selector= "
                "show-managed-fields template=",
     .refused = kKustomize,
     .check = local_manifests},
};
constexpr Verb kKubectlAuth[] = {
    {.names = "can-i", .options = "A all-namespaces list no-headers q quiet subresource="},
    {.names = "whoami", .options = kPrinted},
};
constexpr Verb kKubectlConfig[] = {
    {.names = "view", .options = "allow-missing-template-keys flatten merge minify o= output= raw "
                                 "show-managed-fields template="},
    {.names = "get-contexts", .options = "no-headers o= output="},
    {.names = "current-context"},
    {.names = "get-clusters"},
    {.names = "get-users"},
};
constexpr Verb kKubectlApply[] = {
    {.names = "view-last-applied",
     .options = "all f= filename= o= output= R recursive l= selector=",
     .refused = kKustomize,
     .check = local_manifests},
};
constexpr Verb kKubectlPlugin[] = {{.names = "list", .options = "name-only"}};
constexpr rules::Refusal kKubectlLogsRefused[] = {
    {"insecure-skip-tls-verify-backend", "turns off checking the kubelet's certificate"},
};

constexpr rules::Refusal kKubectlRefused[] = {
    {"s server cluster context", "chooses another cluster"},
    {"kubeconfig", "chooses another configuration, whose credential programs run"},
    {"token user username password as as-group as-uid client-certificate client-key certificate-authority",
     "chooses other credentials"},
    {"insecure-skip-tls-verify tls-server-name",
     "stops checking the cluster's certificate, so another host can receive the credentials"},
    {"cache-dir profile profile-output", "writes files"},
};
constexpr Verb kKubectlVerbs[] = {
    {.names = "get",
     .options = "A all-namespaces allow-missing-template-keys chunk-size= field-selector= f= filename= "
                "ignore-not-found L= label-columns= no-headers o= output= output-watch-events raw= R recursive "
                "l= selector= server-print show-kind show-labels show-managed-fields sort-by= subresource= "
                "template= w watch watch-only",
     .refused = kKustomize,
     .check = local_manifests},
    {.names = "describe",
     .options = "A all-namespaces chunk-size= f= filename= R recursive l= selector= show-events",
     .refused = kKustomize,
     .check = local_manifests},
    {.names = "logs",
     .options = "all-containers all-pods c= container= f follow ignore-errors limit-bytes= max-log-requests= "
                "pod-running-timeout= prefix p previous l= selector= since= since-time= tail= timestamps",
     .refused = kKubectlLogsRefused},
    {.names = "top", .verbs = kKubectlTop},
    {.names = "explain", .options = "api-version= o= output= recursive"},
    {.names = "api-resources",
     .options = "api-group= cached categories= namespaced no-headers o= output= sort-by= verbs="},
    {.names = "api-versions"},
    {.names = "cluster-info", .verbs = kKubectlClusterInfo},
    {.names = "version", .options = "client o= output="},
    {.names = "events",
     .options = "A all-namespaces allow-missing-template-keys chunk-size= for= no-headers o= output= "
                "show-managed-fields template= types= w watch"},
    {.names = "rollout", .verbs = kKubectlRollout},
    {.names = "auth", .verbs = kKubectlAuth},
    {.names = "config", .verbs = kKubectlConfig},
    {.names = "apply", .verbs = kKubectlApply},
    {.names = "plugin", .verbs = kKubectlPlugin},
    {.names = "wait",
     .options = "all A all-namespaces allow-missing-template-keys field-selector= f= filename= for= local o= output= "
                "R recursive l= selector= show-managed-fields template= timeout=",
     .check = local_manifests},
    {.names = "completion"},
    {.names = "options"},
    {.names = "help"},
};
// Its global options hold after the verb too.
constexpr Verb kKubectl = {.names = "kubectl",
                           .inherited = "n= namespace= request-timeout= v= vmodule= match-server-version "
                                        "disable-compression log-flush-frequency= warnings-as-errors",
                           .refused = kKubectlRefused,
                           .verbs = kKubectlVerbs};

constexpr Tool kTools[] = {
    {"docker", Grammar::Cobra, false, "h help", kDocker, "run exec create"},
    {"podman", Grammar::Cobra, false, "help", kPodman, "run exec create"},
    {"nerdctl", Grammar::Cobra, false, "h help", kNerdctl, "run exec create"},
    {"kubectl", Grammar::Cobra, true, "h help", kKubectl, "run exec debug", "v"},
    {"docker-compose", Grammar::Python, false, "h help", kComposeV1},
    {"podman-compose", Grammar::Python, false, "h help", kPodmanCompose},
};

}  // namespace

const Tool* container_tool(std::string_view program) {
  for (const Tool& tool : kTools) {
    if (tool.program == program) return &tool;
  }
  return nullptr;
}

}  // namespace korvane::mcp::containers
