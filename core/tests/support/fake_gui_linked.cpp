// The parts of the fake GUI that call the library's exports directly, for
// programs linked with the library's objects.
#include <cstring>

#include "support/fake_gui.h"

namespace korvane::test {

FakeGui& FakeGui::instance() {
  // The static lambda runs only once, even when several threads make the first call, so the
  // posting function is stored once and the inbox is the same one inbox() returns.
  static FakeGui* gui = [] {
    auto* g = &inbox();
    store_dart_post_cobject(&FakeGui::post);
    return g;
  }();
  return *gui;
}

void FakeGui::unregister() {
  // Calling instance() first means that its first-use registration cannot later put back the
  // function cleared here.
  instance();
  store_dart_post_cobject(nullptr);
}

void FakeGui::reregister() { store_dart_post_cobject(&FakeGui::post); }

wire_cst_list_prim_u_8_strict* wire_text(std::string_view text) {
  auto* w = wire_korvane_cst_new_list_prim_u_8_strict(static_cast<int32_t>(text.size()));
  if (!text.empty()) std::memcpy(w->ptr, text.data(), text.size());
  return w;
}

wire_cst_list_prim_u_8_strict* wire_bytes(const std::vector<uint8_t>& bytes) {
  // This is the same as wire_text, but it allocates through the loose list constructor.
  auto* w = wire_korvane_cst_new_list_prim_u_8_loose(static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(w->ptr, bytes.data(), bytes.size());
  return w;
}

wire_cst_list_String* wire_texts(const std::vector<std::string>& texts) {
  auto* w = wire_korvane_cst_new_list_String(static_cast<int32_t>(texts.size()));
  // Each string gets its own list allocation from wire_text.
  for (size_t k = 0; k < texts.size(); ++k) w->ptr[k] = wire_text(texts[k]);
  return w;
}

}  // namespace korvane::test
