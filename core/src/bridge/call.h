// One call through the bridge: decode the wire arguments (first guard), run
// the api function on the worker pool or the async runtime (second guard),
// post the outcome to the reply port. A C++ exception is this library's
// panic: it becomes a reply of kind 3 and never reaches the GUI's thread.
//
// Exports use it as
//   void wire_korvane_api_get_version(DartPort port) {
//     KORVANE_CALL(plain, get_version, port);
//   }
// where korvane::api::get_version is the api function; its parameter types
// fix the wire types (bridge/wire.h), its return type the reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bridge/encode.h"
#include "bridge/handler.h"
#include "bridge/message.h"
#include "bridge/wire.h"
#include "util/result.h"

namespace korvane::bridge {

// The panic's text: what() of an exception, else a fixed placeholder.
std::string panic_text(std::exception_ptr panic);
void report_panic(DartPort port, const char* api_name, std::exception_ptr panic);

// The reply for an api function's outcome: a Result gives kind 0 or 1,
// any other value kind 0.
template <class T>
Message reply_for(T&& outcome) {
  using V = std::remove_cvref_t<T>;
  if constexpr (is_result_v<V>) {
    static_assert(std::is_same_v<typename V::error_type, std::string>, "api errors are texts");
    if (!outcome) return make_reply(ReplyKind::Error, encode(std::move(outcome).error()));
    if constexpr (std::is_void_v<typename V::value_type>) {
      return make_reply(ReplyKind::Success, make_null());
    } else {
      return make_reply(ReplyKind::Success, encode(std::move(outcome).value()));
    }
  } else {
    return make_reply(ReplyKind::Success, encode(std::forward<T>(outcome)));
  }
}

template <class>
inline constexpr bool is_awaitable_v = false;
template <class T, class E>
inline constexpr bool is_awaitable_v<boost::asio::awaitable<T, E>> = true;

template <auto Fn, class Sig = decltype(Fn)>
struct Call;

template <auto Fn, class R, class... A>
struct Call<Fn, R (*)(A...)> {
  using Args = std::tuple<std::decay_t<A>...>;

  static void plain(const char* api_name, DartPort port, typename Wire<std::decay_t<A>>::type... wire) {
    static_assert(!is_awaitable_v<R>, "a coroutine api function runs on the async runtime");
    auto& handler = BridgeHandler::get();
    try {
      Args args{Wire<std::decay_t<A>>::decode(wire)...};
      // std::function wants a copyable job; the arguments may be move-only.
      auto job = std::make_shared<Args>(std::move(args));
      handler.pool().submit([api_name, port, job] {
        try {
          if constexpr (std::is_void_v<R>) {
            std::apply(Fn, std::move(*job));
            post(port, make_reply(ReplyKind::Success, make_null()));
          } else {
            post(port, reply_for(std::apply(Fn, std::move(*job))));
          }
        } catch (...) {
          report_panic(port, api_name, std::current_exception());
        }
      });
    } catch (...) {
      report_panic(port, api_name, std::current_exception());
    }
  }

  static void async(const char* api_name, DartPort port, typename Wire<std::decay_t<A>>::type... wire) {
    static_assert(is_awaitable_v<R>, "an async api function is a coroutine returning awaitable<...>");
    // The coroutine keeps its arguments in its frame; references would dangle.
    static_assert((!std::is_reference_v<A> && ...), "async api functions take their arguments by value");
    auto& handler = BridgeHandler::get();
    try {
      Args args{Wire<std::decay_t<A>>::decode(wire)...};
      boost::asio::co_spawn(handler.runtime().executor(), run(api_name, port, std::move(args)),
                            boost::asio::detached);
    } catch (...) {
      report_panic(port, api_name, std::current_exception());
    }
  }

 private:
  static boost::asio::awaitable<void> run(const char* api_name, DartPort port, Args args) {
    try {
      using T = typename R::value_type;
      if constexpr (std::is_void_v<T>) {
        co_await std::apply(Fn, std::move(args));
        post(port, make_reply(ReplyKind::Success, make_null()));
      } else {
        post(port, reply_for(co_await std::apply(Fn, std::move(args))));
      }
    } catch (...) {
      report_panic(port, api_name, std::current_exception());
    }
  }
};

}  // namespace korvane::bridge

// `mode` is plain (worker pool) or async (runtime); `fn` an api function.
#define KORVANE_CALL(mode, fn, port, ...) \
  ::korvane::bridge::Call<&::korvane::api::fn>::mode(#fn, port __VA_OPT__(, ) __VA_ARGS__)
