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
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "async/strands.h"
#include "bridge/call_order.h"
#include "bridge/encode.h"
#include "bridge/handler.h"
#include "bridge/message.h"
#include "bridge/wire.h"
#include "util/result.h"
#include "util/unwind.h"

namespace korvane::bridge {

// The panic's text: what() of an exception, else a fixed placeholder (also
// for an empty pointer).
std::string panic_text(std::exception_ptr panic);
// The reply of kind 3 for a panic, logged with the api function's name.
Message panic_reply(const char* api_name, std::exception_ptr panic);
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

// Where a call comes from: the api function's name, the export's parameter
// names after the port (as the export spelled them) and, for a call kept in
// order, the family whose calls on one session keep their order (see
// bridge/call_order.h).
struct CallSite {
  const char* api_name;
  const char* argument_names;
  const char* order_family = nullptr;
};

template <auto Fn, class Sig = decltype(Fn)>
struct Call;

template <auto Fn, class R, class... A>
struct Call<Fn, R (*)(A...)> {
  using Args = std::tuple<std::decay_t<A>...>;

  static void plain(const CallSite& site, DartPort port, typename Wire<std::decay_t<A>>::type... wire) {
    plain_call<false>(site, port, wire...);
  }
  static void plain_in_order(const CallSite& site, DartPort port, typename Wire<std::decay_t<A>>::type... wire) {
    plain_call<true>(site, port, wire...);
  }
  static void async(const CallSite& site, DartPort port, typename Wire<std::decay_t<A>>::type... wire) {
    async_call<false>(site, port, wire...);
  }
  static void async_in_order(const CallSite& site, DartPort port, typename Wire<std::decay_t<A>>::type... wire) {
    async_call<true>(site, port, wire...);
  }

 private:
  template <bool InOrder>
  static void plain_call(const CallSite& site, DartPort port, typename Wire<std::decay_t<A>>::type... wire) {
    static_assert(!is_awaitable_v<R>, "a coroutine api function runs on the async runtime");
    try {
      // std::function wants a copyable job; the arguments may be move-only.
      auto args = std::make_shared<Args>(decode(site, wire...));
      dispatch<InOrder>(site, args, [api_name = site.api_name, port, args](std::shared_ptr<CallOrder::Turn> turn) {
        BridgeHandler::get().pool().submit([api_name, port, args, turn] {
          try {
            if constexpr (std::is_void_v<R>) {
              std::apply(Fn, std::move(*args));
              post(port, make_reply(ReplyKind::Success, make_null()));
            } else {
              post(port, reply_for(std::apply(Fn, std::move(*args))));
            }
          } catch (...) {
            report_panic(port, api_name, caught_exception());
          }
        });
      });
    } catch (...) {
      report_panic(port, site.api_name, caught_exception());
    }
  }

  template <bool InOrder>
  static void async_call(const CallSite& site, DartPort port, typename Wire<std::decay_t<A>>::type... wire) {
    static_assert(is_awaitable_v<R>, "an async api function is a coroutine returning awaitable<...>");
    // The coroutine keeps its arguments in its frame; references would dangle.
    static_assert((!std::is_reference_v<A> && ...), "async api functions take their arguments by value");
    try {
      auto args = std::make_shared<Args>(decode(site, wire...));
      dispatch<InOrder>(site, args, [api_name = site.api_name, port, args](std::shared_ptr<CallOrder::Turn> turn) {
        // On a strand of its own, which every group the call awaits inherits.
        boost::asio::co_spawn(new_strand(BridgeHandler::get().runtime().executor()),
                              run(api_name, port, std::move(*args), std::move(turn)), boost::asio::detached);
      });
    } catch (...) {
      report_panic(port, site.api_name, caught_exception());
    }
  }

  static Args decode(const CallSite& site, typename Wire<std::decay_t<A>>::type... wire) {
    BridgeHandler::get();  // the first call of the process builds it before anything else
    return Arguments<std::decay_t<A>...>::decode(site.argument_names, std::index_sequence_for<A...>{}, wire...);
  }

  // Starts the call at once, or, for a call kept in order, once the calls
  // made before it on the same session have finished. The session's id is
  // the api function's first argument.
  template <bool InOrder, class Start>
  static void dispatch(const CallSite& site, const std::shared_ptr<Args>& args, Start start) {
    if constexpr (!InOrder) {
      start(nullptr);
    } else {
      static_assert(sizeof...(A) > 0 && std::is_same_v<std::tuple_element_t<0, Args>, std::string>,
                    "a call kept in order names its session first");
      CallOrder::get().submit(std::string(site.order_family) + '\n' + std::get<0>(*args),
                              [start = std::move(start)](CallOrder::Turn turn) {
                                start(std::make_shared<CallOrder::Turn>(std::move(turn)));
                              });
    }
  }

  // The reply is posted from a handler of its own rather than from the
  // coroutine: a host that ends the thread inside the posting function
  // (pthread_exit) unwinds through the runtime's loop, which lets it go on,
  // while a coroutine's frame would swallow the unwind and abort the process.
  // Deferred, the handler runs on this thread as soon as the coroutine has
  // returned, without waking another.
  static void post_beside(DartPort port, Message reply) {
    boost::asio::defer(BridgeHandler::get().runtime().executor(),
                       [port, reply = std::move(reply)]() mutable { post(port, std::move(reply)); });
  }

  static boost::asio::awaitable<void> run(const char* api_name, DartPort port, Args args,
                                          std::shared_ptr<CallOrder::Turn> turn) {
    Message reply;
    try {
      using T = typename R::value_type;
      if constexpr (std::is_void_v<T>) {
        co_await std::apply(Fn, std::move(args));
        reply = make_reply(ReplyKind::Success, make_null());
      } else {
        reply = reply_for(co_await std::apply(Fn, std::move(args)));
      }
    } catch (...) {
      reply = panic_reply(api_name, caught_exception());
    }
    turn.reset();  // the next call of the session may start
    post_beside(port, std::move(reply));
  }
};

}  // namespace korvane::bridge

// `mode` is plain (worker pool) or async (runtime); `fn` an api function.
// The names of the arguments after the port name them in error replies.
#define KORVANE_CALL(mode, fn, port, ...)                                                     \
  ::korvane::bridge::Call<&::korvane::api::fn>::mode({#fn, #__VA_ARGS__}, port __VA_OPT__(, ) \
                                                         __VA_ARGS__)
// The same for a call that takes effect in the order of the calls of its
// `family` (a text) on the same session, its first argument.
#define KORVANE_CALL_IN_ORDER(mode, family, fn, port, ...)                                     \
  ::korvane::bridge::Call<&::korvane::api::fn>::mode##_in_order({#fn, #__VA_ARGS__, family}, \
                                                                  port __VA_OPT__(, ) __VA_ARGS__)
