// The texts of CQL values in result cells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/cassandra/cql_protocol.h"

namespace korvane::db {

// A big-endian two's-complement integer of at most 16 bytes (no bytes are
// 0); absent when longer.
std::optional<__int128> be_signed_128(std::string_view bytes);
std::string int128_text(__int128 value);

// A CQL decimal (unscaled value and scale) in plain notation: scale 2 of
// 12345 is "123.45", scale -3 of 5 is "5000". The text is built no further
// than the cell cap, so a scale near ±2^31 costs no more than any long text.
std::string cql_decimal_text(__int128 unscaled, int32_t scale);

// The cell text of one value of `type`; absent for a null (and for a
// varint longer than 16 bytes).
std::optional<std::string> cql_cell_text(const cql::Type& type, const cql::RawCell& value);

}  // namespace korvane::db
