/*
 * Speaks the Secret Service D-Bus protocol over sd-bus on behalf of SecretService. Each method
 * builds a call with Outgoing, sends it under the time left before the caller's Deadline, and
 * reads the reply with Incoming, turning sd-bus errors into BusFailure kinds. open() has to run
 * first: it connects to the user bus, waits until the connection is ready, opens an encrypted or
 * plain session, and records the session path and the replying service's unique name. Later calls
 * pass session_ whenever a secret crosses the bus. Any prompt path a call gets back goes to
 * follow_prompt, which shows the prompt and pumps the bus until its Completed signal arrives or
 * the deadline passes.
 */
#include "keystore/secret_service.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

namespace korvane::keystore {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// The service's error name for a locked object; failure_from maps it to BusFailure::Kind::Locked
// so callers can tell it apart from other errors.
constexpr const char* kLockedError = "org.freedesktop.Secret.Error.IsLocked";
// Sent as the first OpenSession argument for encrypted sessions, so it must name the scheme
// SessionCipher implements.
constexpr const char* kEncryptedAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
// The object path the service returns when an operation needs no prompt.
constexpr const char* kNoPrompt = "/";

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};

// Frees the error's name and message on every return path, including the early returns in
// Outgoing::call.
struct ErrorHolder {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~ErrorHolder() { sd_bus_error_free(&error); }
};

BusFailure other(std::string message) { return {BusFailure::Kind::Other, std::move(message)}; }
BusFailure timed_out() { return {BusFailure::Kind::TimedOut, {}}; }

// Microseconds left until the deadline; 0 once it has passed (sd-bus would
// read a 0 timeout as "use the default", so callers stop at 0 instead).
uint64_t remaining_usec(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<uint64_t>(left.count()) : 0;
}

// Checks in a fixed order, so -ETIMEDOUT is reported as TimedOut even when an error is filled in.
// The locked error comes next. Then any other set error, using its message or else its name.
// Otherwise the errno text, for example strerror(ECONNRESET) for r == -ECONNRESET.
BusFailure failure_from(int r, const sd_bus_error* error) {
  if (r == -ETIMEDOUT) return timed_out();
  if (error && sd_bus_error_has_name(error, kLockedError))
    return {BusFailure::Kind::Locked, error->message ? error->message : ""};
  if (error && sd_bus_error_is_set(error)) return other(error->message ? error->message : error->name);
  return other(std::strerror(-r));
}

// Used only for replies whose shape does not match what the reader expected.
BusFailure malformed(int r) {
  return other(std::string("unexpected reply from the secret service: ") + std::strerror(-r));
}

// Builds a method call; the first failing append is kept and reported by call().
class Outgoing {
 public:
  // If creating the message fails, r_ stays negative and m_ stays null, so every later builder
  // step is skipped and call() reports the failure without touching the null message.
  Outgoing(sd_bus* bus, const std::string& path, const char* interface, const char* member) : bus_(bus) {
    sd_bus_message* m = nullptr;
    r_ = sd_bus_message_new_method_call(bus, &m, kBusName, path.c_str(), interface, member);
    m_.reset(m);
  }

  // Forwards a type string and its values to sd_bus_message_append; once r_ is negative, this and
  // every other builder step does nothing.
  template <class... A>
  Outgoing& append(const char* types, A... args) {
    if (r_ >= 0) r_ = sd_bus_message_append(m_.get(), types, args...);
    return *this;
  }
  Outgoing& bytes(std::span<const uint8_t> b) {
    if (r_ >= 0) r_ = sd_bus_message_append_array(m_.get(), 'y', b.data(), b.size());
    return *this;
  }
  // Writes the list as an array of object paths ("ao").
  Outgoing& paths(const std::vector<std::string>& paths) {
    open('a', "o");
    for (const auto& p : paths) append("o", p.c_str());
    return close();
  }
  // Writes the pairs as an a{ss} dictionary in the order given, duplicate keys included.
  Outgoing& attributes(const Attributes& attributes) {
    open('a', "{ss}");
    for (const auto& [k, v] : attributes) append("{ss}", k.c_str(), v.c_str());
    return close();
  }
  Outgoing& open(char type, const char* contents) {
    if (r_ >= 0) r_ = sd_bus_message_open_container(m_.get(), type, contents);
    return *this;
  }
  Outgoing& close() {
    if (r_ >= 0) r_ = sd_bus_message_close_container(m_.get());
    return *this;
  }
  // Wipes the message's buffers when it is freed: it carries a secret.
  Outgoing& sensitive() {
    if (r_ >= 0) r_ = sd_bus_message_sensitive(m_.get());
    return *this;
  }

  // A build failure is reported before the deadline is checked, so a malformed request never
  // reaches the bus. On success, ownership of the reply passes into the returned Message.
  BusResult<Message> call(Deadline deadline) {
    if (r_ < 0) return Err{other(std::string("cannot build the request: ") + std::strerror(-r_))};
    uint64_t left = remaining_usec(deadline);
    if (left == 0) return Err{timed_out()};
    ErrorHolder error;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call(bus_, m_.get(), left, &error.error, &reply);
    if (r < 0) return Err{failure_from(r, &error.error)};
    return Message(reply);
  }

 private:
  sd_bus* bus_;
  Message m_;
  int r_ = 0;
};

// Reads a reply in order; the first failure is kept and reported by done().
class Incoming {
 public:
  // Does not own the message; the reply's Message has to outlive this reader.
  explicit Incoming(sd_bus_message* m) : m_(m) {}

  // The pointer sd_bus_message_read yields points into the message, so it is copied into `out`
  // while the message is still alive.
  Incoming& path(std::string& out) {
    const char* p = nullptr;
    if (r_ >= 0) r_ = sd_bus_message_read(m_, "o", &p);
    if (r_ >= 0) out = p;
    return *this;
  }
  // D-Bus booleans are read into an int, then narrowed to bool.
  Incoming& boolean(bool& out) {
    int b = 0;
    if (r_ >= 0) r_ = sd_bus_message_read(m_, "b", &b);
    out = b != 0;
    return *this;
  }
  // The list that sd_bus_message_read_strv allocates is freed here whether or not reading
  // succeeded. Entries are appended to `out` without clearing it first.
  Incoming& paths(std::vector<std::string>& out) {
    char** list = nullptr;
    if (r_ >= 0) r_ = sd_bus_message_read_strv(m_, &list);
    if (r_ >= 0) {
      for (char** p = list; p && *p; ++p) out.emplace_back(*p);
    }
    if (list) {
      for (char** p = list; *p; ++p) std::free(*p);
      std::free(list);
    }
    return *this;
  }
  // `Out` is any container with assign(const char*, const char*), such as std::string or
  // std::vector<uint8_t>. The bytes are copied out of the message.
  template <class Out>
  Incoming& bytes(Out& out) {
    const void* p = nullptr;
    size_t n = 0;
    if (r_ >= 0) r_ = sd_bus_message_read_array(m_, 'y', &p, &n);
    if (r_ >= 0) out.assign(static_cast<const char*>(p), static_cast<const char*>(p) + n);
    return *this;
  }
  Incoming& text(std::string& out) {
    const char* s = nullptr;
    if (r_ >= 0) r_ = sd_bus_message_read(m_, "s", &s);
    if (r_ >= 0) out = s;
    return *this;
  }
  // sd_bus_message_enter_container returns 0 when no container of the requested type is at the
  // read position. That is turned into -ENXIO so done() reports a malformed reply.
  Incoming& enter(char type, const char* contents) {
    if (r_ >= 0) r_ = sd_bus_message_enter_container(m_, type, contents);
    if (r_ == 0) r_ = -ENXIO;  // not the type we asked for
    return *this;
  }
  Incoming& exit() {
    if (r_ >= 0) r_ = sd_bus_message_exit_container(m_);
    return *this;
  }
  Incoming& skip(const char* types) {
    if (r_ >= 0) r_ = sd_bus_message_skip(m_, types);
    return *this;
  }

  // Reports the first failure of the whole read chain; earlier steps never return errors
  // themselves.
  BusResult<void> done() const {
    if (r_ < 0) return Err{malformed(r_)};
    return {};
  }

 private:
  sd_bus_message* m_;
  int r_ = 0;
};

// A freshly opened bus may still be connecting. The loop returns once it is ready and runs one
// processing step at a time while it is not. A step that made progress (r > 0) is retried at once;
// otherwise it waits for I/O for at most the time left before the deadline.
BusResult<void> wait_until_ready(sd_bus* bus, Deadline deadline) {
  for (;;) {
    int r = sd_bus_is_ready(bus);
    if (r > 0) return {};
    if (r == 0) r = sd_bus_process(bus, nullptr);
    if (r < 0) return Err{other(std::string("cannot connect to the session bus: ") + std::strerror(-r))};
    if (r > 0) continue;
    uint64_t left = remaining_usec(deadline);
    if (left == 0) return Err{timed_out()};
    r = sd_bus_wait(bus, left);
    if (r < 0) return Err{other(std::string("cannot connect to the session bus: ") + std::strerror(-r))};
  }
}

// A property of a Secret Service object, read into `read` inside its variant.
template <class F>
BusResult<void> get_property(sd_bus* bus, const std::string& path, const char* interface, const char* name,
                             const char* type, Deadline deadline, F read) {
  // Properties.Get returns the value wrapped in a variant. If the variant holds another type,
  // enter() fails, every read inside `read` is skipped, and done() reports the mismatch.
  auto reply = Outgoing(bus, path, kPropertiesInterface, "Get").append("ss", interface, name).call(deadline);
  if (!reply) return Err{std::move(reply).error()};
  Incoming in(reply->get());
  in.enter('v', type);
  read(in);
  return in.exit().done();
}

}  // namespace

// Flushes any queued outgoing messages before closing the connection.
void SecretService::BusUnref::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

SecretService::SecretService(SecretService&&) noexcept = default;
SecretService& SecretService::operator=(SecretService&&) noexcept = default;
SecretService::~SecretService() = default;

// The bus is stored in `service` before anything else can fail, so every early return frees it
// through BusUnref.
BusResult<SecretService> SecretService::open(SessionKind kind, Deadline deadline) {
  SecretService service;
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return Err{other(std::string("cannot connect to the session bus: ") + std::strerror(-r))};
  service.bus_.reset(bus);
  if (auto ready = wait_until_ready(bus, deadline); !ready) return Err{std::move(ready).error()};

  // OpenSession takes an algorithm name and a variant input. An encrypted session sends our DH
  // public value as bytes; a plain one sends an empty string.
  Outgoing request(bus, kServicePath, kServiceInterface, "OpenSession");
  if (kind == SessionKind::Encrypted) {
    auto cipher = SessionCipher::generate();
    if (!cipher) return Err{other(std::move(cipher).error())};
    service.cipher_.emplace(std::move(cipher).value());
    request.append("s", kEncryptedAlgorithm).open('v', "ay").bytes(service.cipher_->public_key()).close();
  } else {
    request.append("s", "plain").append("v", "s", "");
  }
  auto reply = request.call(deadline);
  if (!reply) return Err{std::move(reply).error()};

  // The reply is a variant output followed by the session path. For an encrypted session the
  // output holds the service's public value; for a plain one it is skipped unread.
  Incoming in(reply->get());
  std::vector<uint8_t> service_public;
  if (kind == SessionKind::Encrypted) {
    in.enter('v', "ay").bytes(service_public).exit();
  } else {
    in.skip("v");
  }
  if (auto read = in.path(service.session_).done(); !read) return Err{std::move(read).error()};
  // The key is derived only after the whole reply has parsed, so a malformed reply fails before
  // any agreement is attempted.
  if (service.cipher_) {
    if (auto agreed = service.cipher_->agree(service_public); !agreed) return Err{other(std::move(agreed).error())};
  }
  // The reply's sender is the service's unique name; follow_prompt accepts Completed signals only
  // from it.
  const char* sender = sd_bus_message_get_sender(reply->get());
  service.owner_ = sender ? sender : "";
  return service;
}

BusResult<std::string> SecretService::read_alias(const std::string& alias, Deadline deadline) {
  auto reply =
      Outgoing(bus_.get(), kServicePath, kServiceInterface, "ReadAlias").append("s", alias.c_str()).call(deadline);
  if (!reply) return Err{std::move(reply).error()};
  std::string path;
  if (auto read = Incoming(reply->get()).path(path).done(); !read) return Err{std::move(read).error()};
  return path;
}

// Reads the service's Collections property, an array of object paths.
BusResult<std::vector<std::string>> SecretService::collections(Deadline deadline) {
  std::vector<std::string> paths;
  auto got = get_property(bus_.get(), kServicePath, kServiceInterface, "Collections", "ao", deadline,
                          [&](Incoming& in) { in.paths(paths); });
  if (!got) return Err{std::move(got).error()};
  return paths;
}

BusResult<bool> SecretService::is_locked(const std::string& collection, Deadline deadline) {
  // Starts as true; only a successful read of the property changes what is returned.
  bool locked = true;
  auto got = get_property(bus_.get(), collection, kCollectionInterface, "Locked", "b", deadline,
                          [&](Incoming& in) { in.boolean(locked); });
  if (!got) return Err{std::move(got).error()};
  return locked;
}

BusResult<void> SecretService::unlock(const std::vector<std::string>& objects, Deadline deadline) {
  // The reply lists the objects unlocked without a prompt and then a prompt path. The list is not
  // used: success depends only on the prompt.
  auto reply = Outgoing(bus_.get(), kServicePath, kServiceInterface, "Unlock").paths(objects).call(deadline);
  if (!reply) return Err{std::move(reply).error()};
  std::vector<std::string> unlocked;
  std::string prompt;
  if (auto read = Incoming(reply->get()).paths(unlocked).path(prompt).done(); !read)
    return Err{std::move(read).error()};
  return follow_prompt(prompt, deadline);
}

BusResult<FoundItems> SecretService::search_items(const Attributes& attributes, Deadline deadline) {
  auto reply =
      Outgoing(bus_.get(), kServicePath, kServiceInterface, "SearchItems").attributes(attributes).call(deadline);
  if (!reply) return Err{std::move(reply).error()};
  FoundItems found;
  // SearchItems answers with two arrays, unlocked items first and locked ones second, so the reads
  // must keep that order.
  if (auto read = Incoming(reply->get()).paths(found.unlocked).paths(found.locked).done(); !read) {
    return Err{std::move(read).error()};
  }
  return found;
}

BusResult<void> SecretService::create_item(const std::string& collection, const std::string& label,
                                           const Attributes& attributes, const std::string& secret,
                                           const std::string& content_type, Deadline deadline) {
  // A byte view over the caller's string, not a copy.
  std::span<const uint8_t> plain(reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
  SealedSecret sealed;
  if (cipher_) {
    auto s = cipher_->seal(plain);
    if (!s) return Err{other(std::move(s).error())};
    sealed = std::move(s).value();
  }

  Outgoing request(bus_.get(), collection, kCollectionInterface, "CreateItem");
  // Marked sensitive before anything else is appended, so the buffers holding the plaintext or
  // ciphertext are wiped when the message is freed.
  request.sensitive().open('a', "{sv}");
  request.open('e', "sv").append("s", "org.freedesktop.Secret.Item.Label").append("v", "s", label.c_str()).close();
  request.open('e', "sv").append("s", "org.freedesktop.Secret.Item.Attributes");
  request.open('v', "a{ss}").attributes(attributes).close().close();
  request.close();
  // The secret struct is (session path, parameters, value, content type). An encrypted session
  // sends the IV as parameters; a plain one sends empty parameters and the raw bytes.
  request.open('r', "oayays").append("o", session_.c_str());
  if (cipher_) {
    request.bytes(sealed.iv).bytes(sealed.ciphertext);
  } else {
    request.bytes({}).bytes(plain);
  }
  request.append("s", content_type.c_str()).close();
  // The trailing boolean is CreateItem's replace flag.
  request.append("b", 1);  // replace an item with the same attributes

  auto reply = request.call(deadline);
  if (!reply) return Err{std::move(reply).error()};
  std::string item, prompt;
  // The new item's path is read only to reach the prompt path behind it.
  if (auto read = Incoming(reply->get()).path(item).path(prompt).done(); !read) return Err{std::move(read).error()};
  return follow_prompt(prompt, deadline);
}

BusResult<std::string> SecretService::read_secret(const std::string& item, Deadline deadline) {
  auto reply = Outgoing(bus_.get(), item, kItemInterface, "GetSecret").append("o", session_.c_str()).call(deadline);
  if (!reply) return Err{std::move(reply).error()};
  // Marked sensitive as soon as it arrives, so the reply's copy of the secret is wiped when the
  // message is freed.
  sd_bus_message_sensitive(reply->get());
  std::string session, content_type;
  std::vector<uint8_t> parameters, value;
  auto read = Incoming(reply->get())
                  .enter('r', "oayays")
                  .path(session)
                  .bytes(parameters)
                  .bytes(value)
                  .text(content_type)
                  .exit()
                  .done();
  if (!read) return Err{std::move(read).error()};
  // In a plain session the value is the secret itself; parameters and content type go unused.
  if (!cipher_) return std::string(value.begin(), value.end());
  auto opened = cipher_->open(parameters, value);
  // The copied ciphertext is zeroed whether or not decryption succeeded.
  std::fill(value.begin(), value.end(), 0);
  if (!opened) return Err{other(std::move(opened).error())};
  std::string secret(opened->begin(), opened->end());
  // The decrypted buffer is wiped once copied; the returned string is not.
  std::fill(opened->begin(), opened->end(), 0);
  return secret;
}

BusResult<void> SecretService::delete_item(const std::string& item, Deadline deadline) {
  auto reply = Outgoing(bus_.get(), item, kItemInterface, "Delete").call(deadline);
  if (!reply) return Err{std::move(reply).error()};
  std::string prompt;
  // Delete answers with only a prompt path, which is "/" when no prompt is needed.
  if (auto read = Incoming(reply->get()).path(prompt).done(); !read) return Err{std::move(read).error()};
  return follow_prompt(prompt, deadline);
}

// Shows the service's prompt and waits for its Completed signal. The match is
// added before the prompt is asked for, so the signal cannot slip past, and
// only the service's own connection may complete it.
BusResult<void> SecretService::follow_prompt(const std::string& prompt, Deadline deadline) {
  // An empty path or "/" means there is nothing to show, which counts as success.
  if (prompt.empty() || prompt == kNoPrompt) return {};

  // Outcome lives on this stack frame and the callback reaches it through userdata. The slot is
  // released on every return, before Outcome goes out of scope, so the callback cannot run after
  // this function returns.
  struct Outcome {
    bool completed = false;
    bool dismissed = false;
  } outcome;
  auto on_completed = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    auto* out = static_cast<Outcome*>(userdata);
    int dismissed = 1;  // an unreadable signal counts as dismissed, never as success
    if (sd_bus_message_read(m, "b", &dismissed) < 0) dismissed = 1;
    out->completed = true;
    out->dismissed = dismissed != 0;
    return 0;
  };
  sd_bus_slot* raw_slot = nullptr;
  // With no recorded owner, the match accepts the signal from any sender.
  int r = sd_bus_match_signal_async(bus_.get(), &raw_slot, owner_.empty() ? nullptr : owner_.c_str(), prompt.c_str(),
                                    kPromptInterface, "Completed", on_completed, nullptr, &outcome);
  if (r < 0) return Err{other(std::string("cannot watch the prompt: ") + std::strerror(-r))};
  std::unique_ptr<sd_bus_slot, SlotUnref> slot(raw_slot);

  // Prompt's argument is a window id; an empty string is passed.
  auto shown = Outgoing(bus_.get(), prompt, kPromptInterface, "Prompt").append("s", "").call(deadline);
  if (!shown) return Err{std::move(shown).error()};

  // The callback only runs inside sd_bus_process, so the loop drains pending messages first and
  // then waits for I/O within what is left of the deadline.
  while (!outcome.completed) {
    r = sd_bus_process(bus_.get(), nullptr);
    if (r < 0) return Err{failure_from(r, nullptr)};
    if (r > 0) continue;
    uint64_t left = remaining_usec(deadline);
    if (left == 0) return Err{timed_out()};
    r = sd_bus_wait(bus_.get(), left);
    if (r < 0) return Err{failure_from(r, nullptr)};
  }
  // A dismissed prompt is its own failure kind, not a timeout or generic error.
  if (outcome.dismissed) return Err{BusFailure{BusFailure::Kind::Dismissed, {}}};
  return {};
}

}  // namespace korvane::keystore
