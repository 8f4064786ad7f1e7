// Values a database server sends, shown as cell texts: texts of any bytes
// (capped), binary values, dates, times and floating-point numbers at any
// value the wire can carry.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "db/cell_text.h"

using namespace korvane::db;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  (void)date_text(input.ConsumeIntegral<int64_t>());
  (void)time_text(input.ConsumeIntegral<int64_t>());
  const auto seconds = input.ConsumeIntegral<int64_t>();
  const auto nanoseconds = input.ConsumeIntegral<uint32_t>();
  (void)datetime_text(seconds, nanoseconds, input.ConsumeBool());
  (void)float_text(input.ConsumeFloatingPoint<double>());
  (void)float_text(input.ConsumeFloatingPoint<float>());
  std::string text = input.ConsumeRemainingBytesAsString();
  (void)binary_cell_text(text);
  (void)cap_cell_text(std::move(text));
  return 0;
}
