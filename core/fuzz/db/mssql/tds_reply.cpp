// What a SQL Server answers a batch, cut into reads of any size and fed to
// one token reader as the client feeds it: every token is taken in turn and
// every value of every row rendered as the grid shows it, until the bytes
// run out or the stream is refused; the reader never holds more than one
// token's start and one read. The first byte picks the token size
// limit (the product's, or a small one so the limit itself is reached).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <variant>
#include <vector>

#include "db/mssql/tds_protocol.h"
#include "db/mssql/tds_tokens.h"

using namespace korvane::db::tds;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t limit = input.ConsumeIntegral<uint8_t>();
  const size_t max_token = limit < 128 ? kMaxTokenBytes : size_t{limit} * 4;
  TokenReader reader(max_token);
  std::vector<Column> columns;
  while (true) {
    auto token = reader.next();
    if (!token) return 0;
    if (*token) {
      if (auto* metadata = std::get_if<ColumnsToken>(&**token)) {
        columns = metadata->columns;
        for (const auto& column : columns) (void)type_name(column.type);
      } else if (auto* row = std::get_if<RowToken>(&**token)) {
        for (size_t i = 0; i < row->values.size() && i < columns.size(); ++i)
          (void)cell_text(columns[i].type, row->values[i]);
      }
      continue;
    }
    if (input.remaining_bytes() == 0) break;
    // Whole tokens are let go: what stays is less than one token and a read.
    if (reader.buffered() > max_token + 4096) __builtin_trap();
    reader.feed(input.ConsumeRandomLengthString(4096));
  }
  // The pre-login answer's reader sees the same bytes.
  (void)prelogin_encryption(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
