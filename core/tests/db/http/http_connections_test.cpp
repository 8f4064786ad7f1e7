// The connections of the HTTP engines' client, seen from a scripted server
// that counts them: an Elasticsearch handle (which checks certificates in
// "verify-full" and not in "require") keeps its connections across calls,
// opens more for calls at the same time, keeps a bounded number of them,
// gets past connections the server closed, and closes them with the handle.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/db_calls.h"
#include "db/http/http_client.h"
#include "db/servers.h"
#include "db/http/http_fake.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using Connections = FakeHttpServer::Connections;
using Transport = FakeHttpServer::Transport;

// The probe's cluster answer; a search of index N finds one document, id N,
// so each call shows that it got the reply to its own request.
FakeHttpReply search_answer(const FakeHttpRequest& request) {
  if (request.target == "/") return {.body = R"({"cluster_name":"c","version":{"number":"8.11.0"}})"};
  std::string index = request.target.substr(1, request.target.find('/', 1) - 1);
  return {.body = R"({"hits":{"hits":[{"_id":")" + index + R"("}]}})"};
}

// What a search of `index` should give.
std::string found(const std::string& index) { return R"([[")" + index + R"("]])"; }

// The search's rows, or its error.
std::string search(const std::string& id, const std::string& index) {
  auto reply = db_query(id, index);
  return reply.kind == 0 ? reply.rows_json : reply.error;
}

class HttpConnections : public ::testing::Test {
 protected:
  // The certificate of 127.0.0.1 from an authority the client trusts, and
  // one for the same address from another authority.
  static void SetUpTestSuite() {
    trusted = std::make_unique<TempDir>();
    untrusted = std::make_unique<TempDir>();
    make_test_certificates(trusted->path(), "IP:127.0.0.1");
    make_test_certificates(untrusted->path(), "IP:127.0.0.1");
    setenv("SSL_CERT_FILE", (trusted->path() / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    trusted.reset();
    untrusted.reset();
  }

  static std::unique_ptr<FakeHttpServer> server(Transport transport, Connections connections,
                                                FakeHttpServer::Handler handler = search_answer) {
    auto made = std::make_unique<FakeHttpServer>(std::move(handler), transport, cert(*trusted), key(*trusted));
    made->set_connections(connections);
    return made;
  }
  static std::string cert(const TempDir& dir) { return (dir.path() / "server.pem").string(); }
  static std::string key(const TempDir& dir) { return (dir.path() / "server.key").string(); }

  // Opens `id` on `server`; TLS is checked unless `ssl_mode` says "require".
  static void open(const std::string& id, const FakeHttpServer& server, Transport transport,
                   const std::string& tls_mode = "verify-full") {
    OpenArgs a{.engine = "elasticsearch",
               .port = server.port(),
               .ssl_mode = transport == Transport::Plain ? "disable" : tls_mode};
    auto reply = db_open(id, a);
    ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  }

  static std::unique_ptr<TempDir> trusted;
  static std::unique_ptr<TempDir> untrusted;
};

std::unique_ptr<TempDir> HttpConnections::trusted;
std::unique_ptr<TempDir> HttpConnections::untrusted;

const Transport kTransports[] = {Transport::Plain, Transport::Tls};

TEST_F(HttpConnections, CallsOnOneHandleTakeOneConnectionThatCloseEnds) {
  for (Transport transport : kTransports) {
    SCOPED_TRACE(transport == Transport::Tls ? "TLS" : "plain");
    auto fake = server(transport, Connections::KeepAlive);
    open("kept", *fake, transport);
    for (const char* index : {"a", "b", "c", "d"}) EXPECT_EQ(search("kept", index), found(index));
    EXPECT_EQ(fake->requests().size(), 5u);
    EXPECT_EQ(fake->connections_accepted(), 1u);
    EXPECT_EQ(fake->connections_open(), 1u);
    db_close("kept");
    EXPECT_TRUE(fake->await_connections_open(0));
  }
}

TEST_F(HttpConnections, AConnectionTheServerClosedIsReplacedUnseen) {
  for (Transport transport : kTransports) {
    for (Connections way : {Connections::DropAfterReply, Connections::DropNextRequest}) {
      SCOPED_TRACE(std::string(transport == Transport::Tls ? "TLS, " : "plain, ") +
                   (way == Connections::DropAfterReply ? "closed after each reply" : "closed on the next request"));
      auto fake = server(transport, way);
      open("dropped", *fake, transport);
      for (const char* index : {"a", "b", "c"}) EXPECT_EQ(search("dropped", index), found(index));
      // Every request after the probe needed a connection of its own.
      EXPECT_EQ(fake->requests().size(), 4u);
      EXPECT_EQ(fake->connections_accepted(), 4u);
      db_close("dropped");
    }
  }
}

TEST_F(HttpConnections, CallsAtOnceTakeAConnectionEachAndABoundedNumberStays) {
  constexpr size_t kAtOnce = db::kKeptHttpConnections + 2;
  for (Transport transport : kTransports) {
    SCOPED_TRACE(transport == Transport::Tls ? "TLS" : "plain");
    // The searches are answered only once all of them have arrived, so
    // they certainly run at the same time.
    std::mutex mutex;
    std::condition_variable all_arrived;
    size_t arrived = 0;
    auto together = [&](const FakeHttpRequest& request) {
      if (request.target != "/") {
        std::unique_lock lock(mutex);
        if (++arrived >= kAtOnce) all_arrived.notify_all();
        all_arrived.wait_for(lock, 10s, [&] { return arrived >= kAtOnce; });
      }
      return search_answer(request);
    };
    auto fake = server(transport, Connections::KeepAlive, together);
    open("at-once", *fake, transport);
    auto replies = burst(kAtOnce, [](DartPort port, size_t k) {
      wire_korvane_api_db_query(port, wire_text("at-once"), wire_text("i" + std::to_string(k)), 1000, wire_text(""));
    });
    for (size_t k = 0; k < kAtOnce; ++k) {
      ASSERT_EQ(replies[k].kind, 0) << replies[k].payload.s;
      EXPECT_EQ(replies[k].payload[2].s, found("i" + std::to_string(k)));
    }
    // The probe's connection served one of them.
    EXPECT_EQ(fake->connections_accepted(), kAtOnce);
    EXPECT_TRUE(fake->await_connections_open(db::kKeptHttpConnections));
    for (const char* index : {"a", "b"}) EXPECT_EQ(search("at-once", index), found(index));
    EXPECT_EQ(fake->connections_accepted(), kAtOnce);
    db_close("at-once");
    EXPECT_TRUE(fake->await_connections_open(0));
  }
}

TEST_F(HttpConnections, ACallRunningAtCloseEndsWithItsReplyAndThenItsConnection) {
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  bool release = false;
  auto held = [&](const FakeHttpRequest& request) {
    if (request.target != "/") {
      std::unique_lock lock(mutex);
      arrived = true;
      changed.notify_all();
      changed.wait_for(lock, 10s, [&] { return release; });
    }
    return search_answer(request);
  };
  auto fake = server(Transport::Plain, Connections::KeepAlive, held);
  open("closing", *fake, Transport::Plain);
  std::string result;
  std::thread caller([&] { result = search("closing", "late"); });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return arrived; }));
  }
  EXPECT_EQ(db_close("closing").kind, 0);
  EXPECT_EQ(fake->connections_open(), 1u);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  caller.join();
  EXPECT_EQ(result, found("late"));
  EXPECT_TRUE(fake->await_connections_open(0));
}

TEST_F(HttpConnections, EveryNewConnectionOfAKeptClientChecksTheCertificate) {
  struct Case {
    const char* tls_mode;
    bool checks;
  };
  for (const Case& c : {Case{"verify-full", true}, Case{"require", false}}) {
    SCOPED_TRACE(c.tls_mode);
    auto fake = server(Transport::Tls, Connections::DropAfterReply);
    open("checked", *fake, Transport::Tls, c.tls_mode);
    EXPECT_EQ(search("checked", "a"), found("a"));
    fake->set_certificate(cert(*untrusted), key(*untrusted));
    std::string other = search("checked", "b");
    if (c.checks) {
      EXPECT_NE(other.find("certificate"), std::string::npos) << other;
      EXPECT_EQ(fake->requests().size(), 2u);
    } else {
      EXPECT_EQ(other, found("b"));
    }
    // A refusal leaves the handle usable once the server is trusted again.
    fake->set_certificate(cert(*trusted), key(*trusted));
    EXPECT_EQ(search("checked", "c"), found("c"));
    open("checked-anew", *fake, Transport::Tls, c.tls_mode);
    EXPECT_EQ(search("checked-anew", "d"), found("d"));
    db_close("checked");
    db_close("checked-anew");
  }
}

}  // namespace
}  // namespace korvane::test
