// What a Cassandra node answers: frames one after the other, each header
// checked, its body read by the reply reader, and every cell of a page of
// rows rendered as the result grid shows it, with its column's type name.
#include <string_view>

#include "db/cassandra/cql_protocol.h"
#include "db/cassandra/cql_value.h"

using namespace korvane::db;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (input.size() >= cql::kHeaderSize) {
    auto header = cql::parse_header(input.substr(0, cql::kHeaderSize));
    if (!header) return 0;
    input.remove_prefix(cql::kHeaderSize);
    // A short input stands for a connection that ends mid-body.
    if (header->length > input.size()) return 0;
    auto response = cql::parse_response(*header, input.substr(0, header->length));
    input.remove_prefix(header->length);
    if (!response) continue;
    for (const auto& column : response->columns) (void)cql::type_name(column.type);
    for (const auto& row : response->rows)
      for (size_t i = 0; i < row.size(); ++i) (void)cql_cell_text(response->columns[i].type, row[i]);
  }
  return 0;
}
