/*
 * Turns an exception captured from an api call into a kind-3 reply. panic_text rethrows the
 * pointer to read what(), panic_reply logs the text with the api name and builds the reply, and
 * report_panic posts it.
 */
#include "bridge/call.h"

#include "log.h"

namespace korvane::bridge {

std::string panic_text(std::exception_ptr panic) {
  if (!panic) return "panic without a message";
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "panic without a message";
  }
}

Message panic_reply(const char* api_name, std::exception_ptr panic) {
  std::string text = panic_text(panic);
  log::error("korvane_core::api", "{} failed with a panic: {}", api_name, text);
  return make_panic_reply(text);
}

void report_panic(DartPort port, const char* api_name, std::exception_ptr panic) {
  post(port, panic_reply(api_name, panic));
}

}  // namespace korvane::bridge
