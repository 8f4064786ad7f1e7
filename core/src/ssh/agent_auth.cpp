/*
 * Signs an SSH connection in with agent-held keys: first the built-in key agent, then each system
 * agent socket that can be found, stopping at the first key the server accepts. Per agent,
 * identities are listed over one socket connection and signing goes over a second one. libssh
 * reaches AgentSigner through a socketpair served by a SignerLink thread; the signer shows libssh
 * only the key being offered and checks the algorithm of each signature. AgentDiag gathers every
 * failure so that summary() can give one user-facing message.
 */
#include "ssh/agent_auth.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "async/blocking.h"
#include "crypto/base64.h"
#include "key_agent/endpoint.h"
#include "log.h"
#include "ssh/host_keys.h"
#include "ssh/session.h"
#include "ssh_keys/wire.h"
#include "text_helpers.h"
#include "unicode_text.h"

extern char** environ;

namespace korvane::ssh {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "korvane_core::ssh";
// Offers made on one SSH connection before try_agent_batched opens a new one, since servers
// commonly limit the authentication attempts per connection.
constexpr size_t kKeysPerConnection = 5;

// The separator is added only once out holds text, so an empty list gives an empty string and
// leading empty items add nothing.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

// ---- diagnostics ----

void AgentDiag::source(std::optional<std::string> system_path, size_t usable, size_t skipped) {
  // One row per agent whose keys were listed; system_path is unset for the built-in agent, which
  // lets summary tell the system agents apart.
  sources.push_back({std::move(system_path), usable, skipped});
}

// Sentences are added in a fixed order (missing system agent, no usable key, refusals, bad
// signatures, rejections), joined with "; ", then followed by the key counts per system agent and
// a closing hint. The totals count every row, the built-in agent's included.
std::string AgentDiag::summary() const {
  std::vector<std::string> sentences;
  std::vector<const Row*> system_rows;
  size_t usable = 0;
  size_t skipped = 0;
  for (const auto& row : sources) {
    if (row.system_path) system_rows.push_back(&row);
    usable += row.usable;
    skipped += row.skipped;
  }
  // Only when no system agent was listed: if candidate sockets failed to connect, their errors are
  // quoted; otherwise the agent is reported as not found.
  if (system_rows.empty()) {
    if (!unreachable.empty()) {
      sentences.push_back(fmt::format("the system ssh-agent could not be reached ({})", join(unreachable, "; ")));
    } else {
      sentences.push_back(
          "no system ssh-agent was found — SSH_AUTH_SOCK is not set for Korvane and no agent socket was found in "
          "the usual places (a terminal's shell may have its own agent that an app started from the menu doesn't "
          "see)");
    }
  }
  if (usable == 0) {
    std::string sentence = "no usable key is loaded in any agent";
    if (skipped > 0) {
      // For example, skipped 1 reads "1 entry skipped" and skipped 3 reads "3 entries skipped".
      sentence += fmt::format(
          " ({} entr{} skipped: certificates and security keys (sk-*) are not supported for agent sign-in yet)",
          skipped, skipped == 1 ? "y" : "ies");
    }
    sentences.push_back(std::move(sentence));
  }
  if (!refused.empty()) {
    sentences.push_back(fmt::format(
        "the agent refused to sign with {} (the key is locked or a confirmation prompt was declined)",
        join(refused, ", ")));
  }
  if (!no_signature.empty()) {
    sentences.push_back(fmt::format(
        "the agent returned no usable signature for {} (it may only make SHA-1 \"ssh-rsa\" signatures, which "
        "current servers reject — use an ed25519 key or an up-to-date agent)",
        join(no_signature, ", ")));
  }
  if (!not_accepted.empty()) {
    sentences.push_back(fmt::format(
        "the server did not accept {} — none of these is in the server's authorized_keys for this user",
        join(not_accepted, ", ")));
  }
  // A closed connection is mentioned only when nothing more specific was recorded.
  if (connection_closed > 0 && sentences.empty()) sentences.push_back("the server closed the connection during sign-in");
  std::string out = join(sentences, "; ");
  if (!system_rows.empty()) {
    std::vector<std::string> tried;
    for (const Row* row : system_rows) {
      // For example, a path with 1 usable key reads "path: 1 key" and one with 2 keys reads "path:
      // 2 keys".
      tried.push_back(fmt::format("{}: {} key{}", *row->system_path, row->usable, row->usable == 1 ? "" : "s"));
    }
    out += ". Agents tried: " + join(tried, ", ");
  }
  out += ". Unlock the key in Korvane's Agent Keys, or load it with `ssh-add`";
  return out;
}

// ---- listing ----

ListedKeys parse_identities_answer(std::span<const uint8_t> answer) {
  // Each identity blob begins with its type name. Only plain RSA, DSA, Ed25519 and the three ECDSA
  // curves are imported; any other type, or a blob that fails to parse, only adds to skipped. The
  // raw blob is kept beside the imported key so that it can be offered back to the agent byte for
  // byte.
  ListedKeys out;
  for (const auto& identity : identities_in_answer(answer)) {
    ssh_keys::WireReader in(identity.blob);
    auto name = in.text();
    std::string type_name = name ? std::string(*name) : std::string();
    enum ssh_keytypes_e type = ssh_key_type_from_name(type_name.c_str());
    // Certificates and security keys cannot be offered with an agent
    // signature here; plain keys of the known kinds can.
    bool plain = type == SSH_KEYTYPE_RSA || type == SSH_KEYTYPE_DSS || type == SSH_KEYTYPE_ED25519 ||
                 type == SSH_KEYTYPE_ECDSA_P256 || type == SSH_KEYTYPE_ECDSA_P384 || type == SSH_KEYTYPE_ECDSA_P521;
    ssh_key key = nullptr;
    // This starts as the unsupported-type text and is replaced only when a plain key fails to
    // import; it is used only for the debug log.
    std::string error = fmt::format("unsupported key type \"{}\"", type_name);
    if (plain) {
      // libssh imports public keys from base64 text, so the raw blob is encoded first.
      std::string text = crypto::base64_encode(identity.blob);
      if (ssh_pki_import_pubkey_base64(text.c_str(), type, &key) != SSH_OK) {
        key = nullptr;
        error = "the key blob does not parse";
      }
    }
    if (!key) {
      log::debug(kTarget, "agent identity skipped (unsupported blob): {}", error);
      ++out.skipped;
      continue;
    }
    // The shared_ptr frees the key with ssh_key_free once its last copy goes.
    out.keys.push_back({std::shared_ptr<ssh_key_struct>(key, ssh_key_free), Bytes(identity.blob)});
  }
  return out;
}

ListedKeys list_agent_identities_counted(AgentClient& agent) {
  auto answer = agent.list_identities();
  // A failed listing counts as no keys and nothing skipped, which summary reports as no usable
  // key.
  if (!answer.ok()) return {};
  return parse_identities_answer(answer->span());
}

// ---- where the agents are ----

std::vector<std::string> agent_socket_paths(const std::optional<std::string>& primary,
                                            const std::optional<std::string>& service_manager,
                                            const std::optional<std::string>& runtime_dir,
                                            const std::optional<std::string>& home_dir) {
  // The order is the priority: the environment's socket, then the service manager's, then
  // well-known names under the runtime directory and then under the home directory. Empty paths
  // and duplicates are dropped, so a socket named both by SSH_AUTH_SOCK and by systemd is tried
  // once.
  std::vector<std::string> out;
  auto add = [&out](std::string path) {
    if (!path.empty() && std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  if (primary) add(*primary);
  if (service_manager) add(*service_manager);
  if (runtime_dir) {
    for (const char* name : {"gcr/ssh", "keyring/ssh", "ssh-agent.socket", "openssh_agent", "gnupg/S.gpg-agent.ssh"}) {
      add(*runtime_dir + "/" + name);
    }
  }
  if (home_dir) {
    for (const char* name : {".1password/agent.sock", ".bitwarden-ssh-agent.sock", ".gnupg/S.gpg-agent.ssh"}) {
      add(*home_dir + "/" + name);
    }
  }
  return out;
}

namespace {

// A child's standard output, read until it ends or `limit` passes; none on
// a timeout (the child is killed), a failed start or a failing exit status.
std::optional<std::string> run_for_output(const char* program, std::vector<std::string> args,
                                          std::chrono::milliseconds limit) {
  // Both pipe ends are close-on-exec, so the child keeps only the copy dup2 places on descriptor
  // 1; standard input reads /dev/null.
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(out_pipe[0]);
  UniqueFd write_end(out_pipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  // Standard error is not used; a full pipe must not stall the child.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed here, or the read loop would never see end of file once
  // the child exits.
  write_end.reset();
  if (rc != 0) return std::nullopt;

  std::string output;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool finished = false;
  while (!finished) {
    // The time left is recomputed on each pass, so limit bounds the whole read rather than each
    // poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{read_end.get(), POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file sets finished; a read error leaves it false, so the child is killed.
    if (n <= 0) {
      finished = n == 0;
      break;
    }
    output.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  // The kill is followed by a blocking waitpid, which reaps the child so that no zombie is left
  // behind.
  if (!finished) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  // The output has ended; the exit follows within the same limit.
  pid_t done = 0;
  // Waits for the exit, checking every 5 ms, until the same deadline that bounded the read.
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  // Output is returned only after a normal exit with status 0; a signal, a nonzero status or a
  // failed waitpid gives none.
  if (done < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // A variable is treated as unset when utf8_lossy would change its value.
  if (!value || utf8_lossy(value) != value) return std::nullopt;
  return std::string(value);
}

bool is_socket(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a socket also counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::optional<std::string> systemd_user_auth_sock() {
  // Reads the user service manager's environment, allowing 2 seconds; the first SSH_AUTH_SOCK=
  // line wins, and an empty value counts as none.
  auto output = run_for_output("systemctl", {"systemctl", "--user", "show-environment"}, std::chrono::seconds(2));
  if (!output) return std::nullopt;
  std::string text = utf8_lossy(*output);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with("SSH_AUTH_SOCK=")) {
      // 14 is the length of "SSH_AUTH_SOCK=".
      std::string value(trim_unicode_space(line.substr(14)));
      if (value.empty()) return std::nullopt;
      return value;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> os_agent_candidates() {
  std::optional<std::string> primary = env_text("SSH_AUTH_SOCK");
  if (primary && primary->empty()) primary.reset();
  std::optional<std::string> service_manager = systemd_user_auth_sock();
  std::optional<std::string> runtime = env_text("XDG_RUNTIME_DIR");
  if (!runtime) {
    // Without XDG_RUNTIME_DIR, /run/user/<uid> is used as the runtime directory, but only if it
    // exists as a directory.
    std::string fallback = fmt::format("/run/user/{}", ::getuid());
    struct stat st{};
    if (::stat(fallback.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) runtime = fallback;
  }
  std::optional<std::string> home = env_text("HOME");
  auto all = agent_socket_paths(primary, service_manager, runtime, home);
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i) {
    // The SSH_AUTH_SOCK path, which is always first when set, is kept even if it is not a socket,
    // so that its connect error reaches the diagnostics; every other path must be an existing
    // socket.
    if ((i == 0 && primary) || is_socket(all[i])) out.push_back(all[i]);
  }
  return out;
}

// ---- the signer ----

namespace {

// What the signer saw on its latest sign request; try_agent_batched reads it after an offer that
// ended in failure.
enum class SignMark { None, Refused, NoUsableSignature };

Bytes agent_reply(uint8_t type) { return Bytes{type}; }

// Answers libssh's agent requests for one key at a time: the identities
// answer names only the key being offered, and a sign request goes to the
// real agent, whose answer is checked before libssh sees it.
class AgentSigner {
 public:
  explicit AgentSigner(std::shared_ptr<AgentClient> agent) : agent_(std::move(agent)) {}

  // Called before each attempt; the next identities answer names only this blob.
  void offer(const Bytes& blob) {
    std::lock_guard lock(mutex_);
    offered_ = blob;
  }
  // Reading the mark also resets it, so an old mark cannot carry over into the next offer.
  SignMark take_mark() {
    std::lock_guard lock(mutex_);
    return std::exchange(mark_, SignMark::None);
  }

  Bytes answer(std::span<const uint8_t> request) {
    if (request.empty()) return agent_reply(SSH_AGENT_FAILURE);
    // The answer holds exactly one identity with an empty comment, so libssh can only try the key
    // being offered.
    if (request[0] == SSH_AGENTC_REQUEST_IDENTITIES) {
      std::lock_guard lock(mutex_);
      ssh_keys::WireWriter out;
      out.raw(std::span<const uint8_t>(&SSH_AGENT_IDENTITIES_ANSWER, 1));
      out.u32(1);
      out.string(offered_.span());
      out.text("");
      return out.take();
    }
    if (request[0] != SSH_AGENTC_SIGN_REQUEST) return agent_reply(SSH_AGENT_FAILURE);
    ssh_keys::WireReader in(request.subspan(1));
    auto blob = in.string();
    auto data = blob ? in.string() : std::nullopt;
    auto flags = data ? in.u32() : std::nullopt;
    // A request missing the key blob, the data or the flags is answered with failure without
    // reaching the agent and without setting a mark.
    if (!flags) return agent_reply(SSH_AGENT_FAILURE);
    std::string expected = expected_algorithm(*blob, *flags);
    // The lock covers the round trip to the agent, so its sign requests go out one at a time.
    std::lock_guard lock(mutex_);
    auto reply = agent_->request(request);
    // A transport error or an explicit failure reply counts as a refusal, as with a locked key or
    // a declined confirmation.
    if (!reply.ok() || (!reply->empty() && (*reply)[0] == SSH_AGENT_FAILURE)) {
      mark_ = SignMark::Refused;
      return agent_reply(SSH_AGENT_FAILURE);
    }
    // Any other reply type carries no signature.
    if (reply->empty() || (*reply)[0] != SSH_AGENT_SIGN_RESPONSE) {
      mark_ = SignMark::NoUsableSignature;
      return agent_reply(SSH_AGENT_FAILURE);
    }
    ssh_keys::WireReader answer(reply->span().subspan(1));
    auto signature = answer.string();
    std::optional<std::string_view> algorithm;
    if (signature) {
      ssh_keys::WireReader sig(*signature);
      algorithm = sig.text();
    }
    // A sign response whose signature names no readable algorithm is marked as refused, not as an
    // unusable signature.
    if (!algorithm) {
      mark_ = SignMark::Refused;
      return agent_reply(SSH_AGENT_FAILURE);
    }
    // For example, an ssh-rsa key requested with flag 4 expects "rsa-sha2-512"; an agent answering
    // with "ssh-rsa" gets NoUsableSignature, which lets try_agent_batched retry with SHA-256.
    if (*algorithm != expected) {
      mark_ = SignMark::NoUsableSignature;
      return agent_reply(SSH_AGENT_FAILURE);
    }
    mark_ = SignMark::None;
    return std::move(*reply);
  }

 private:
  // A non-RSA key must sign under its own type name. For ssh-rsa, flag 4 (rsa-sha2-512) takes
  // precedence over flag 2 (rsa-sha2-256), and with neither flag the plain name is expected.
  static std::string expected_algorithm(std::span<const uint8_t> blob, uint32_t flags) {
    ssh_keys::WireReader in(blob);
    std::string name(in.text().value_or(""));
    if (name != "ssh-rsa") return name;
    if (flags & 4) return "rsa-sha2-512";
    if (flags & 2) return "rsa-sha2-256";
    return name;
  }

  std::mutex mutex_;
  std::shared_ptr<AgentClient> agent_;
  Bytes offered_;
  SignMark mark_ = SignMark::None;
};

// The socket pair between one SSH connection's libssh agent client and the
// signer, served by a thread of its own (libssh waits for the answer on the
// connection's owner thread, and the agent may be served on the runtime).
class SignerLink {
 public:
  // The thread is bound to the heap object, whose address stays fixed while the unique_ptr moves;
  // both ends of the pair are close-on-exec.
  static Result<std::unique_ptr<SignerLink>> open(std::shared_ptr<AgentSigner> signer) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Err{std::string(strerror(errno))};
    std::unique_ptr<SignerLink> link(new SignerLink(UniqueFd(pair[0]), std::move(signer)));
    link->libssh_end_ = UniqueFd(pair[1]);
    link->thread_ = std::thread([raw = link.get()] { raw->serve(); });
    return link;
  }
  ~SignerLink() {
    ::shutdown(ours_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  // Gives libssh its end on the first offer (libssh closes it with the
  // session). Owner thread.
  bool attach(ssh_session session) {
    // After the first hand-over, later calls succeed without attaching again, so one link serves
    // every offer made on its connection.
    if (!libssh_end_) return true;
    if (ssh_set_agent_socket(session, libssh_end_.get()) != SSH_OK) return false;
    // release gives up ownership without closing the descriptor, since libssh now closes it.
    libssh_end_.release();
    return true;
  }

 private:
  SignerLink(UniqueFd ours, std::shared_ptr<AgentSigner> signer) : ours_(std::move(ours)), signer_(std::move(signer)) {}

  // Loops over short reads; end of file or an error returns false, which ends serve.
  bool read_exact(uint8_t* out, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(ours_.get(), out, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  void serve() {
    for (;;) {
      uint8_t header[4];
      if (!read_exact(header, 4)) return;
      // Each request is framed by a 4-byte big-endian length; for example, the bytes 00 00 00 05
      // announce a 5-byte body.
      size_t length = (size_t{header[0]} << 24) | (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3];
      // kMaxAgentAnswer caps the allocation; a longer frame ends the link.
      if (length > kMaxAgentAnswer) return;
      Bytes request(length);
      if (!read_exact(request.data(), length)) return;
      Bytes reply = signer_->answer(request.span());
      ssh_keys::WireWriter framed;
      // The reply is written as a length-prefixed string, which frames it the same way as the
      // request.
      framed.string(reply.span());
      std::span<const uint8_t> rest = framed.bytes().span();
      while (!rest.empty()) {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; the send fails instead and the
        // loop ends.
        ssize_t sent = ::send(ours_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        rest = rest.subspan(static_cast<size_t>(sent));
      }
    }
  }

  UniqueFd ours_;
  UniqueFd libssh_end_;
  std::shared_ptr<AgentSigner> signer_;
  std::thread thread_;
};

// hash is set only for RSA keys and names the signature hash to ask for on this pass.
struct QueueEntry {
  AgentKey key;
  std::optional<RsaHash> hash;
};

bool is_rsa(const AgentKey& key) { return ssh_key_type(key.key.get()) == SSH_KEYTYPE_RSA; }

enum class Offer { Accepted, NotAccepted, Failed };

}  // namespace

asio::awaitable<Result<std::optional<AgentSignIn>, KorvaneError>> try_agent_batched(
    std::shared_ptr<AgentClient> agent, std::vector<AgentKey> keys, const SshSession& session, std::string username,
    AgentDiag& diag, std::optional<std::string> preferred_fingerprint) {
  using Outcome = Result<std::optional<AgentSignIn>, KorvaneError>;
  if (keys.empty()) co_return Outcome(std::nullopt);
  // The preferred key moves to the front; the stable partition keeps the agent's order for every
  // other key.
  if (preferred_fingerprint) {
    std::stable_partition(keys.begin(), keys.end(),
                          [&](const AgentKey& k) { return key_fingerprint(k.key.get()) == *preferred_fingerprint; });
  }
  std::deque<QueueEntry> queue;
  for (auto& key : keys) {
    std::optional<RsaHash> hash;
    // RSA keys are tried with SHA-512 first; a SHA-256 retry is queued later only if the agent's
    // signature does not match.
    if (is_rsa(key)) hash = RsaHash::Sha512;
    queue.push_back({std::move(key), hash});
  }

  auto signer = std::make_shared<AgentSigner>(std::move(agent));
  std::shared_ptr<Connection> connection;
  std::unique_ptr<SignerLink> link;
  size_t offered = 0;
  // The SSH connection is torn down before its link, whose destructor shuts the socket and joins
  // the serving thread.
  auto drop = [&] {
    if (connection) connection->disconnect();
    connection.reset();
    link.reset();
  };

  while (!queue.empty()) {
    QueueEntry entry = std::move(queue.front());
    queue.pop_front();
    // A new connection is opened for the first key, after a drop, or once kKeysPerConnection
    // offers were made, and the offer count restarts with it.
    if (!connection || offered >= kKeysPerConnection) {
      drop();
      ClientSetup setup = session.build_client_setup();
      auto opened = co_await Connection::open(setup.handler, setup.config, username);
      // Failing to open a connection ends the whole sign-in with an error instead of moving on to
      // the next key.
      if (!opened.ok()) co_return Outcome(Err{KorvaneError::ssh_connection(std::move(opened.error()))});
      connection = std::move(*opened);
      auto made = SignerLink::open(signer);
      if (!made.ok()) {
        drop();
        co_return Outcome(Err{KorvaneError::ssh_connection(std::move(made.error()))});
      }
      link = std::move(*made);
      offered = 0;
    }
    ++offered;
    ssh_key key = entry.key.key.get();
    std::string algorithm = agent_key_name(key, entry.hash);
    std::string label = algorithm + " " + public_key_text(key);
    std::string description = describe_key(key);
    std::optional<QueueEntry> fallback;
    // Only a SHA-512 pass gets a fallback, so each RSA key is tried with at most two hashes.
    if (entry.hash == RsaHash::Sha512) fallback = QueueEntry{entry.key, RsaHash::Sha256};

    signer->offer(entry.key.blob);
    SignerLink* current_link = link.get();
    std::shared_ptr<Connection> conn = connection;
    // The lambda runs through Connection::call with copies of the values it needs; the raw link
    // pointer stays valid because only this coroutine resets link, and it is suspended while the
    // call runs.
    auto attempt = [current_link, conn, algorithm, username](ssh_session s) {
      if (!current_link->attach(s)) return Offer::Failed;
      // The accepted types are limited to the one algorithm named in the label.
      ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, algorithm.c_str());
      int rc = ssh_userauth_agent(s, username.c_str());
      if (rc == SSH_AUTH_SUCCESS) {
        conn->start_keepalive();
        return Offer::Accepted;
      }
      return rc == SSH_AUTH_ERROR ? Offer::Failed : Offer::NotAccepted;
    };
    auto result = co_await connection->call(std::move(attempt));
    // A failed call counts as Failed, which leads to the mark check below.
    Offer outcome = result ? *result : Offer::Failed;
    if (outcome == Offer::Accepted) {
      // Signing is finished, so the link and its thread are released before the connection is
      // handed back.
      link.reset();
      co_return Outcome(AgentSignIn{std::move(connection), std::move(label)});
    }
    // A key the server rejected keeps the connection, and the next key is offered on it.
    if (outcome == Offer::NotAccepted) {
      diag.not_accepted.push_back(std::move(description));
      continue;
    }
    // Any other failure ends with the connection dropped; the mark only decides which diagnostic
    // it is recorded as.
    switch (signer->take_mark()) {
      case SignMark::Refused:
        diag.refused.push_back(std::move(description));
        break;
      case SignMark::NoUsableSignature:
        if (fallback) {
          // The SHA-256 retry goes to the front, so it is offered next, on a fresh connection.
          queue.push_front(std::move(*fallback));
        } else {
          diag.no_signature.push_back(std::move(description));
        }
        break;
      // The signer saw no failure, so the failure is counted as a closed connection.
      case SignMark::None:
        ++diag.connection_closed;
        break;
    }
    drop();
  }
  drop();
  co_return Outcome(std::nullopt);
}

// ---- the sign-in ----

namespace {

using Attempt = Result<std::optional<AgentSignIn>, KorvaneError>;

asio::awaitable<Result<std::shared_ptr<AgentClient>>> connect_agent_socket(std::string path) {
  auto connect = [&path]() -> Result<std::shared_ptr<AgentClient>> {
    auto client = AgentClient::connect(path);
    if (!client.ok()) return Err{std::move(client.error())};
    // The client is shared because the signer keeps it for signing after this coroutine returns.
    return std::make_shared<AgentClient>(std::move(*client));
  };
  co_return co_await run_blocking(connect);
}

// Lists and closes the connection: signing goes over a second one.
asio::awaitable<ListedKeys> list_keys(std::shared_ptr<AgentClient> agent) {
  // The listing runs through run_blocking; resetting agent afterwards gives up this coroutine's
  // hold on the listing connection.
  auto list = [&agent] { return list_agent_identities_counted(*agent); };
  ListedKeys listed = co_await run_blocking(list);
  agent.reset();
  co_return listed;
}

asio::awaitable<Attempt> try_korvane_agent(const SshSession& session, std::string username, AgentDiag& diag,
                                           std::optional<std::string> preferred) {
  std::string path = key_agent::endpoint();
  auto first = co_await connect_agent_socket(path);
  // An unreachable built-in agent is not an error: the sign-in moves on to the system agents and
  // adds no diagnostic row.
  if (!first.ok()) co_return Attempt(std::nullopt);
  ListedKeys listed = co_await list_keys(std::move(*first));
  // The row has no path, so summary counts these keys but does not list this agent among the
  // system agents.
  diag.source(std::nullopt, listed.keys.size(), listed.skipped);
  if (listed.keys.empty()) co_return Attempt(std::nullopt);
  auto second = co_await connect_agent_socket(path);
  if (!second.ok()) co_return Attempt(std::nullopt);
  co_return co_await try_agent_batched(std::move(*second), std::move(listed.keys), session, std::move(username), diag,
                                       std::move(preferred));
}

asio::awaitable<Attempt> try_os_agent(const SshSession& session, std::string username, AgentDiag& diag,
                                      std::optional<std::string> preferred) {
  auto candidates = co_await run_blocking([] { return os_agent_candidates(); });
  for (const auto& path : candidates) {
    auto first = co_await connect_agent_socket(path);
    if (!first.ok()) {
      diag.unreachable.push_back(fmt::format("{} ({})", path, first.error()));
      continue;
    }
    ListedKeys listed = co_await list_keys(std::move(*first));
    diag.source(path, listed.keys.size(), listed.skipped);
    if (listed.keys.empty()) continue;
    auto second = co_await connect_agent_socket(path);
    // If the second connection fails, this agent is skipped without a diagnostic entry.
    if (!second.ok()) continue;
    auto attempt =
        co_await try_agent_batched(std::move(*second), std::move(listed.keys), session, username, diag, preferred);
    // An error or a sign-in ends the search; a plain "no key accepted" moves on to the next
    // socket.
    if (!attempt.ok() || attempt->has_value()) co_return attempt;
  }
  co_return Attempt(std::nullopt);
}

}  // namespace

asio::awaitable<Result<std::string, KorvaneError>> SshSession::connect_agent(std::optional<std::string> preferred_key_line) {
  std::string username = host_.username;
  std::optional<std::string> preferred;
  if (preferred_key_line) preferred = pubkey_line_to_fingerprint(*preferred_key_line);
  // The host text is checked before any agent is contacted.
  if (auto checked = check_host_text(host_.host); !checked.ok()) co_return Err{std::move(checked.error())};
  AgentDiag diag;

  bool builtin = true;
  auto attempt = co_await try_korvane_agent(*this, username, diag, preferred);
  // System agents are tried only when the built-in agent returned no sign-in and no error; an
  // error from it is returned at once.
  if (attempt.ok() && !attempt->has_value()) {
    builtin = false;
    attempt = co_await try_os_agent(*this, username, diag, preferred);
  }
  if (!attempt.ok()) co_return Err{std::move(attempt.error())};
  if (!attempt->has_value()) {
    std::string summary = diag.summary();
    std::fprintf(stderr, "korvane: agent auth FAILED for %s: %s\n", host_.host.c_str(), summary.c_str());
    co_return Err{KorvaneError::ssh_auth("ssh-agent authentication failed: " + summary)};
  }
  if (builtin) {
    std::fprintf(stderr, "korvane: authenticated to %s via Korvane key-agent (%s)\n", host_.host.c_str(),
                 key_agent::endpoint().c_str());
  } else {
    std::fprintf(stderr, "korvane: authenticated to %s via OS ssh-agent (fallback)\n", host_.host.c_str());
  }
  AgentSignIn signed_in = std::move(**attempt);
  // adopt makes the signed-in connection the session's own, and the caller gets back the label,
  // which is the algorithm followed by the public key text.
  adopt(std::move(signed_in.connection));
  log::info(kTarget, "Connected to {} via ssh-agent", host_.host);
  co_return std::move(signed_in.label);
}

}  // namespace korvane::ssh
