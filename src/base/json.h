// JSON helpers. We use nlohmann::ordered_json everywhere so member order is kept as written.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace qv {

using Json = nlohmann::ordered_json;

// Parses outside text the way a strict reader does: a byte-order mark is refused, and so is
// nesting deeper than `max_depth` (the library itself has no limit). The error is the reader's
// description of the problem.
std::expected<Json, std::string> parse_json_strict(std::string_view text, int max_depth = 127);

// Compact JSON text of `value` (no white space), invalid UTF-8 replaced rather than thrown on.
std::string to_compact(const Json& value);

}  // namespace qv
