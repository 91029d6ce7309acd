#include "base/json.h"

namespace qv {

std::expected<Json, std::string> parse_json_strict(std::string_view text, int max_depth) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected("byte-order mark at line 1 column 1");
    }
    // Measured before parsing, so a too-deep document never costs stack or memory.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) return std::unexpected("recursion limit exceeded");
        } else if (c == ']' || c == '}') --depth;
    }
    try {
        return Json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::string to_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qv
