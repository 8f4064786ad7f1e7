// A host may end a thread inside its posting function: an interpreter that
// is shutting down ends every thread that asks for its lock with
// pthread_exit. The thread's unwinding must pass through the library (a
// call's guard that swallowed it would end the process), and the library
// goes on serving on its other threads.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "async/cpus.h"
#include "support/fake_gui.h"

namespace korvane::test {
namespace {

std::mutex ending_mutex;
std::set<DartPort> ending_ports;  // a post to one of these ends the posting thread
std::atomic<int> threads_ended{0};

// Pushed on the posting thread; it runs as pthread_exit unwinds past it.
void count_end(void*) { ++threads_ended; }

bool post_or_end_thread(DartPort port, DartCObject* message) {
  bool ending;
  {
    std::lock_guard lock(ending_mutex);
    ending = ending_ports.erase(port) > 0;
  }
  if (ending) {
    pthread_cleanup_push(count_end, nullptr);
    pthread_exit(nullptr);
    pthread_cleanup_pop(0);
  }
  return FakeGui::post_function()(port, message);
}

DartPort ending_port() {
  DartPort port = FakeGui::instance().open_port();
  std::lock_guard lock(ending_mutex);
  ending_ports.insert(port);
  return port;
}

bool eventually(bool (*done)()) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool still_served() {
  Reply plain = call([](DartPort p) { wire_korvane_api_get_version(p); }, std::chrono::seconds(30));
  Reply async = call([](DartPort p) { wire_korvane_api_is_session_connected(p, wire_text("nobody")); },
                     std::chrono::seconds(30));
  return plain.kind == 0 && async.kind == 0 && !async.payload.b;
}

TEST(PostingExit, ThreadsEndedInsideThePostingFunctionUnwindAndTheRestServe) {
  // Every thread kind ended below must have another left to serve.
  if (available_cpus() < 2) GTEST_SKIP() << "needs two threads in the pool and the runtime";
  FakeGui::instance();
  store_dart_post_cobject(&post_or_end_thread);

  // A plain call's reply, posted from a pool thread.
  wire_korvane_api_get_version(ending_port());
  ASSERT_TRUE(eventually([] { return threads_ended == 1; }));
  EXPECT_TRUE(still_served());

  // An async call's reply, posted from a runtime thread.
  wire_korvane_api_is_session_connected(ending_port(), wire_text("nobody"));
  ASSERT_TRUE(eventually([] { return threads_ended == 2; }));
  EXPECT_TRUE(still_served());

  // An argument error, answered on the calling thread before the export returns.
  pthread_t caller;
  ASSERT_EQ(pthread_create(
                &caller, nullptr,
                [](void*) -> void* {
                  wire_korvane_api_exec_command(ending_port(), nullptr, wire_text("true"));
                  return reinterpret_cast<void*>(1);  // not reached
                },
                nullptr),
            0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(caller, &result), 0);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(threads_ended, 3);
  EXPECT_TRUE(still_served());
}

}  // namespace
}  // namespace korvane::test
