// The shipped libkorvane_core.so as the GUI uses it: loaded with dlopen
// (RTLD_NOW | RTLD_LOCAL: every symbol must resolve at load, and nothing of
// it is visible to the rest of the process), the fake GUI's posting function
// registered through its export, its exports and allocators found by name.
// Programs using this link none of the library's code.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_gui.h"

namespace korvane::test {

class ShippedCore {
 public:
  // Throws with dlerror()'s text when the library does not load.
  explicit ShippedCore(const std::string& path);
  // Never unloaded: the library's threads live as long as the process.
  ShippedCore(const ShippedCore&) = delete;
  ShippedCore& operator=(const ShippedCore&) = delete;

  template <class Fn>
  Fn* symbol(const char* name) const {
    void* found = ::dlsym(handle_, name);
    if (!found) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<Fn*>(found);
  }

  wire_cst_list_prim_u_8_strict* text(std::string_view text) const {
    auto* w = symbol<decltype(wire_korvane_cst_new_list_prim_u_8_strict)>(
        "wire_korvane_cst_new_list_prim_u_8_strict")(static_cast<int32_t>(text.size()));
    if (!text.empty()) std::memcpy(w->ptr, text.data(), text.size());
    return w;
  }
  wire_cst_list_String* texts(const std::vector<std::string>& texts) const {
    auto* w = symbol<decltype(wire_korvane_cst_new_list_String)>("wire_korvane_cst_new_list_String")(
        static_cast<int32_t>(texts.size()));
    for (size_t k = 0; k < texts.size(); ++k) w->ptr[k] = text(texts[k]);
    return w;
  }

  // Opens a port, runs `start(port)` (which calls an export) and waits for the reply.
  template <class Start>
  Reply call(Start&& start, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    auto& gui = FakeGui::inbox();
    DartPort port = gui.open_port();
    start(port);
    auto reply = gui.next_reply(port, timeout);
    gui.close_port(port);
    return reply ? *reply : Reply{};
  }

 private:
  void* handle_;
};

}  // namespace korvane::test

// An export of a loaded library, typed as the public header declares it.
#define SHIPPED_EXPORT(core, name) ((core).symbol<decltype(name)>(#name))
