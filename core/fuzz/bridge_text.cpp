// Text crossing the bridge: strings and numbers the GUI passes in (checked
// as UTF-8 and parsed), and text the library streams out (encoded for the
// GUI, with U+FFFD for each invalid sequence and each NUL).
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/encode.h"
#include "bridge/wire.h"
#include "text_helpers.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // As the GUI's bindings hand a string over: a malloc'd block in a box.
  auto* wire = static_cast<bridge::WireText*>(std::calloc(1, sizeof(bridge::WireText)));
  wire->ptr = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(wire->ptr, data, size);
  wire->len = static_cast<int32_t>(size);
  bool valid = false;
  try {
    valid = bridge::decode_text(wire) == text;
  } catch (const bridge::DecodeError&) {
  }
  if (valid != !utf8_error(text)) std::abort();
  const std::string lossy = utf8_lossy(text);
  if (utf8_error(lossy)) std::abort();  // the lossy form is always valid
  try {
    (void)bridge::parse_i64(text);
  } catch (const bridge::DecodeError&) {
  }
  if (const auto repaired = utf8_lossy_without_nul(text)) {
    if (utf8_error(*repaired) || repaired->find('\0') != std::string::npos) std::abort();
  } else if (utf8_error(text) || text.find('\0') != std::string_view::npos) {
    std::abort();  // nothing to repair only for clean text
  }
  (void)bridge::encode_success(std::string(text));
  (void)bridge::encode_success(Bytes(text));
  return 0;
}
