#include "support/shipped_core.h"

namespace korvane::test {

ShippedCore::ShippedCore(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (!handle_) throw std::runtime_error(std::string("dlopen failed: ") + ::dlerror());
  symbol<void(DartPostCObjectFn)>("store_dart_post_cobject")(FakeGui::post_function());
}

}  // namespace korvane::test

// Under AddressSanitizer: the runtime's tracking of the dynamic TLS of
// libraries loaded with dlopen (this GCC's) reads a stale slot and crashes
// the leak check at exit. Without the tracking, the leak check still runs;
// dynamic TLS is then merely not searched for pointers, which can only add
// reports, never hide one. Defined here, beside the constructor, so that
// every program that loads the library gets it.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
