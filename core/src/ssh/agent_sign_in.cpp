/*
 * Signs a user in to an SSH server with keys held by an agent, trying the built-in key agent first
 * and then each system ssh-agent socket that is found. For each agent, one socket lists the
 * identities, which are parsed into keys with certificates and unknown kinds skipped, and a second
 * socket carries the signatures through AgentSigner. try_agent_batched offers the keys one at a
 * time over server connections. It opens a fresh connection after five offers or after a failed
 * offer, and retries an RSA key with SHA-256 when SHA-512 gave no usable signature. AgentDiag
 * gathers why each attempt failed, so that connect_agent can report one summary when no key is
 * accepted.
 */
#include "ssh/agent_sign_in.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "async/blocking.h"
#include "crypto/base64.h"
#include "key_agent/endpoint.h"
#include "log.h"
#include "ssh/agent_signer.h"
#include "ssh/agent_sockets.h"
#include "ssh/host_keys.h"
#include "ssh/session.h"
#include "ssh_keys/wire.h"
#include "util/files.h"
#include "util/standard_streams.h"

namespace korvane::ssh {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "korvane_core::ssh";
// At most five keys are offered over one server connection; the sixth offer opens a fresh
// connection.
constexpr size_t kKeysPerConnection = 5;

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
  sources.push_back({std::move(system_path), usable, skipped});
}

// Only recorded failures produce sentences. Rows from the built-in agent have no path, so they
// count toward usable and skipped but never appear under "Agents tried". The closing advice is
// always appended.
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
  // With no system agent listed, any unreachable entries turn "not found" into "could not be
  // reached".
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
  // Totals span all agents: for example, a built-in agent with 0 usable and 2 skipped plus a
  // system agent with none gives "no usable key … (2 entries skipped …)".
  if (usable == 0) {
    std::string sentence = "no usable key is loaded in any agent";
    if (skipped > 0) {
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
  // The closed-connection sentence is used only when nothing else explained the failure.
  if (connection_closed > 0 && sentences.empty()) sentences.push_back("the server closed the connection during sign-in");
  std::string out = join(sentences, "; ");
  if (!system_rows.empty()) {
    std::vector<std::string> tried;
    for (const Row* row : system_rows) {
      tried.push_back(fmt::format("{}: {} key{}", *row->system_path, row->usable, row->usable == 1 ? "" : "s"));
    }
    out += ". Agents tried: " + join(tried, ", ");
  }
  out += ". Unlock the key in Korvane's Agent Keys, or load it with `ssh-add`";
  return out;
}

// ---- listing ----

ListedKeys parse_identities_answer(std::span<const uint8_t> answer) {
  // Each blob starts with its key type name. Blobs of a plain known kind are imported from the
  // base64 of the whole blob, and anything else counts as skipped. The blob is copied into Bytes
  // because identities_in_answer only gives views into the caller's answer buffer.
  ListedKeys out;
  for (const auto& identity : identities_in_answer(answer)) {
    ssh_keys::WireReader in(identity.blob);
    auto name = in.text();
    // A blob whose name cannot be read gets an empty type name, which matches no plain kind and so
    // is skipped.
    std::string type_name = name ? std::string(*name) : std::string();
    enum ssh_keytypes_e type = ssh_key_type_from_name(type_name.c_str());
    // Certificates and security keys cannot be offered with an agent
    // signature here; plain keys of the known kinds can.
    bool plain = type == SSH_KEYTYPE_RSA || type == SSH_KEYTYPE_DSS || type == SSH_KEYTYPE_ED25519 ||
                 type == SSH_KEYTYPE_ECDSA_P256 || type == SSH_KEYTYPE_ECDSA_P384 || type == SSH_KEYTYPE_ECDSA_P521;
    ssh_key key = nullptr;
    std::string error = fmt::format("unsupported key type \"{}\"", type_name);
    if (plain) {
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
    // The shared_ptr frees the libssh key with ssh_key_free when the last copy goes.
    out.keys.push_back({std::shared_ptr<ssh_key_struct>(key, ssh_key_free), Bytes(identity.blob)});
  }
  return out;
}

ListedKeys list_agent_identities_counted(AgentClient& agent) {
  auto answer = agent.list_identities();
  // Any listing failure, including an agent refusal, yields no keys and zero skipped, so that
  // agent is recorded as holding nothing.
  if (!answer.ok()) return {};
  return parse_identities_answer(answer->span());
}

namespace {

// hash is set only for RSA keys and names the signature hash asked of the agent.
struct QueueEntry {
  AgentKey key;
  std::optional<RsaHash> hash;
};

bool is_rsa(const AgentKey& key) { return ssh_key_type(key.key.get()) == SSH_KEYTYPE_RSA; }

// Accepted ends the sign-in; NotAccepted keeps the connection for the next key; Failed drops the
// connection after the signer's mark is read.
enum class Offer { Accepted, NotAccepted, Failed };

}  // namespace

asio::awaitable<Result<std::optional<AgentSignIn>, KorvaneError>> try_agent_batched(
    std::shared_ptr<AgentClient> agent, std::vector<AgentKey> keys, const SshSession& session, std::string username,
    AgentDiag& diag, std::optional<std::string> preferred_fingerprint) {
  using Outcome = Result<std::optional<AgentSignIn>, KorvaneError>;
  if (keys.empty()) co_return Outcome(std::nullopt);
  if (preferred_fingerprint) {
    // stable_partition moves keys matching the preferred fingerprint to the front and keeps every
    // other key in its listed order.
    std::stable_partition(keys.begin(), keys.end(),
                          [&](const AgentKey& k) { return key_fingerprint(k.key.get()) == *preferred_fingerprint; });
  }
  std::deque<QueueEntry> queue;
  for (auto& key : keys) {
    std::optional<RsaHash> hash;
    // RSA keys are tried with SHA-512 first; the SHA-256 retry is queued only when that attempt
    // fails.
    if (is_rsa(key)) hash = RsaHash::Sha512;
    queue.push_back({std::move(key), hash});
  }

  auto signer = std::make_shared<AgentSigner>(std::move(agent));
  std::shared_ptr<Connection> connection;
  std::unique_ptr<SignerLink> link;
  size_t offered = 0;
  // Disconnects before releasing the link and the connection, so the next offer always starts on a
  // new connection.
  auto drop = [&] {
    if (connection) connection->disconnect();
    connection.reset();
    link.reset();
  };

  while (!queue.empty()) {
    QueueEntry entry = std::move(queue.front());
    queue.pop_front();
    // A connection is opened for the first key, after any drop, and after five offers on the
    // current one.
    if (!connection || offered >= kKeysPerConnection) {
      drop();
      ClientSetup setup = session.build_client_setup();
      auto opened = co_await Connection::open(setup.peer, setup.config, username);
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
    if (entry.hash == RsaHash::Sha512) fallback = QueueEntry{entry.key, RsaHash::Sha256};

    // Tells the signer which blob the next agent sign request is for, so the signature matches the
    // key being offered.
    signer->offer(entry.key.blob);
    SignerLink* current_link = link.get();
    std::shared_ptr<Connection> conn = connection;
    // Captures copies of the values it needs, because it runs while this coroutine is suspended in
    // call_waiting.
    auto attempt = [current_link, conn, algorithm, username](ssh_session s) {
      if (!current_link->attach(s)) return Offer::Failed;
      // Accepted types are narrowed to this key's algorithm, so the RSA hash chosen for the entry
      // is the one offered.
      ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, algorithm.c_str());
      int rc = ssh_userauth_agent(s, username.c_str());
      if (rc == SSH_AUTH_SUCCESS) {
        conn->start_keepalive();
        return Offer::Accepted;
      }
      // Only SSH_AUTH_ERROR counts as Failed; denied, partial and other codes leave the connection
      // usable for the next key.
      return rc == SSH_AUTH_ERROR ? Offer::Failed : Offer::NotAccepted;
    };
    auto result = co_await connection->call_waiting(std::move(attempt));
    // An empty result from call_waiting is treated as a failed offer.
    Offer outcome = result ? *result : Offer::Failed;
    if (outcome == Offer::Accepted) {
      // The link is released before the connection is handed to the caller along with the label.
      link.reset();
      co_return Outcome(AgentSignIn{std::move(connection), std::move(label)});
    }
    if (outcome == Offer::NotAccepted) {
      diag.not_accepted.push_back(std::move(description));
      continue;
    }
    // The mark says why signing failed; None means no signature was attempted, so the failure is
    // counted as a closed connection.
    switch (signer->take_mark()) {
      case SignMark::Refused:
        diag.refused.push_back(std::move(description));
        break;
      case SignMark::NoUsableSignature:
        // Trace: an RSA key at SHA-512 gets NoUsableSignature, the SHA-256 entry goes to the
        // front, and the drop below forces a new connection for it. If SHA-256 also fails there is
        // no fallback, so the key is recorded.
        if (fallback) {
          queue.push_front(std::move(*fallback));
        } else {
          diag.no_signature.push_back(std::move(description));
        }
        break;
      case SignMark::None:
        ++diag.connection_closed;
        break;
    }
    drop();
  }
  // Every key was offered without success.
  drop();
  co_return Outcome(std::nullopt);
}

// ---- the sign-in ----

namespace {

using Attempt = Result<std::optional<AgentSignIn>, KorvaneError>;

// The error side is the errno value.
asio::awaitable<Result<std::shared_ptr<AgentClient>, int>> connect_agent_socket(std::string path) {
  // AgentClient blocks, so connecting runs on the blocking pool.
  auto connect = [&path]() -> Result<std::shared_ptr<AgentClient>, int> {
    auto client = AgentClient::connect(path);
    if (!client.ok()) return Err{std::move(client.error())};
    return std::make_shared<AgentClient>(std::move(*client));
  };
  co_return co_await run_blocking(connect);
}

// Lists and closes the connection: signing goes over a second one.
asio::awaitable<ListedKeys> list_keys(std::shared_ptr<AgentClient> agent) {
  auto list = [&agent] { return list_agent_identities_counted(*agent); };
  ListedKeys listed = co_await run_blocking(list);
  agent.reset();
  co_return listed;
}

// An agent that cannot be reached is passed over, unless no descriptor was
// to be had: at the process's limit of open files no other agent and no
// server can be reached either, and the sign-in ends naming that cause
// rather than going on to say that no agent was found.
Attempt not_reached(int err) {
  if (files::out_of_descriptors(err)) return Attempt(Err{KorvaneError::ssh_connection(files::os_error(err))});
  return Attempt(std::nullopt);
}

asio::awaitable<Attempt> try_korvane_agent(const SshSession& session, std::string username, AgentDiag& diag,
                                           std::optional<std::string> preferred) {
  // Both connections go to the same endpoint: the first lists the keys and the second signs with
  // them.
  std::string path = key_agent::endpoint();
  auto first = co_await connect_agent_socket(path);
  if (!first.ok()) co_return not_reached(first.error());
  ListedKeys listed = co_await list_keys(std::move(*first));
  // Recorded without a path, so the summary counts its keys but never names it among the system
  // agents tried.
  diag.source(std::nullopt, listed.keys.size(), listed.skipped);
  if (listed.keys.empty()) co_return Attempt(std::nullopt);
  auto second = co_await connect_agent_socket(path);
  if (!second.ok()) co_return not_reached(second.error());
  co_return co_await try_agent_batched(std::move(*second), std::move(listed.keys), session, std::move(username), diag,
                                       std::move(preferred));
}

asio::awaitable<Attempt> try_os_agent(const SshSession& session, std::string username, AgentDiag& diag,
                                      std::optional<std::string> preferred) {
  auto candidates = co_await run_blocking([] { return os_agent_candidates(); });
  for (const auto& path : candidates) {
    auto first = co_await connect_agent_socket(path);
    if (!first.ok()) {
      // Running out of descriptors ends the whole sign-in; other errors are noted, and the next
      // candidate is tried.
      if (files::out_of_descriptors(first.error())) co_return not_reached(first.error());
      diag.unreachable.push_back(fmt::format("{} ({})", path, files::error_text(first.error())));
      continue;
    }
    ListedKeys listed = co_await list_keys(std::move(*first));
    diag.source(path, listed.keys.size(), listed.skipped);
    if (listed.keys.empty()) continue;
    auto second = co_await connect_agent_socket(path);
    if (!second.ok()) {
      if (files::out_of_descriptors(second.error())) co_return not_reached(second.error());
      // A second connection that fails for other reasons skips this agent without adding a
      // diagnostic entry.
      continue;
    }
    auto attempt =
        co_await try_agent_batched(std::move(*second), std::move(listed.keys), session, username, diag, preferred);
    // An error or a sign-in is returned at once; an empty outcome moves on to the next candidate.
    if (!attempt.ok() || attempt->has_value()) co_return attempt;
  }
  co_return Attempt(std::nullopt);
}

}  // namespace

asio::awaitable<Result<std::string, KorvaneError>> SshSession::connect_agent(std::optional<std::string> preferred_key_line) {
  std::string username = host_.username;
  std::optional<std::string> preferred;
  // Turned into a fingerprint so it can be compared with key_fingerprint for each listed key.
  if (preferred_key_line) preferred = pubkey_line_to_fingerprint(*preferred_key_line);
  // The host text is checked before any agent is contacted.
  if (auto checked = check_host_text(host_.host); !checked.ok()) co_return Err{std::move(checked.error())};
  AgentDiag diag;

  bool builtin = true;
  auto attempt = co_await try_korvane_agent(*this, username, diag, preferred);
  // System agents are tried only when the built-in agent ended with neither a sign-in nor an
  // error.
  if (attempt.ok() && !attempt->has_value()) {
    builtin = false;
    attempt = co_await try_os_agent(*this, username, diag, preferred);
  }
  if (!attempt.ok()) co_return Err{std::move(attempt.error())};
  if (!attempt->has_value()) {
    std::string summary = diag.summary();
    // The same summary goes both to standard error and into the returned error.
    write_standard(StandardStream::Error, fmt::format("korvane: agent auth FAILED for {}: {}\n", host_.host, summary));
    co_return Err{KorvaneError::agent_sign_in(std::move(summary))};
  }
  if (builtin) {
    write_standard(StandardStream::Error, fmt::format("korvane: authenticated to {} via Korvane key-agent ({})\n",
                                                      host_.host, key_agent::endpoint()));
  } else {
    write_standard(StandardStream::Error,
                   fmt::format("korvane: authenticated to {} via OS ssh-agent (fallback)\n", host_.host));
  }
  AgentSignIn signed_in = std::move(**attempt);
  // The session takes over the signed-in connection; only the label is returned.
  adopt(std::move(signed_in.connection));
  log::info(kTarget, "Connected to {} via ssh-agent", host_.host);
  co_return std::move(signed_in.label);
}

}  // namespace korvane::ssh
