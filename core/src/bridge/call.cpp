#include "bridge/call.h"

#include "log.h"

namespace korvane::bridge {

std::string panic_text(std::exception_ptr panic) {
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "panic without a message";
  }
}

void report_panic(DartPort port, const char* api_name, std::exception_ptr panic) {
  std::string text = panic_text(panic);
  log::error("korvane_core::api", "{} failed with a panic: {}", api_name, text);
  post_panic(port, text);
}

}  // namespace korvane::bridge
