#include "base/json.h"

#include <algorithm>

namespace qv {

namespace {

// Builds the document like the library's own reader, refusing nesting past `max_depth` where it
// starts, and keeps the reader's first complaint with its place.
class StrictDomReader : public nlohmann::detail::json_sax_dom_parser<Json> {
  public:
    StrictDomReader(Json& root, std::string_view text, const JsonCursor& cursor, int max_depth)
        : json_sax_dom_parser(root, false), text_(text), cursor_(cursor), max_depth_(max_depth) {}

    bool start_object(std::size_t len) {
        return deeper() && json_sax_dom_parser::start_object(len);
    }
    bool start_array(std::size_t len) { return deeper() && json_sax_dom_parser::start_array(len); }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
        fail(position, json_reader_message(ex));
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    bool deeper() {
        if (++depth_ <= max_depth_) return true;
        fail(cursor_.consumed(), "recursion limit exceeded");
        return false;
    }
    void fail(size_t consumed, std::string_view message) {
        if (error_.empty()) error_ = json_error_at(text_, consumed, message);
    }

    std::string_view text_;
    const JsonCursor& cursor_;
    int max_depth_;
    int depth_ = 0;
    std::string error_;
};

// Cuts `text` at the first of `markers` it holds.
std::string_view before_any(std::string_view text,
                            std::initializer_list<std::string_view> markers) {
    for (auto marker : markers) {
        if (size_t at = text.find(marker); at != std::string_view::npos) text = text.substr(0, at);
    }
    return text;
}

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text, int max_depth) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(json_error_at(text, 1, "byte-order mark"));
    }
    Json root;
    JsonCursor cursor;
    StrictDomReader reader(root, text, cursor, max_depth);
    if (!read_json_events(text, reader, cursor) || !reader.error().empty()) {
        return std::unexpected(reader.error().empty()
                                   ? json_error_at(text, cursor.consumed(), "invalid JSON")
                                   : reader.error());
    }
    return root;
}

std::string to_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_error_at(std::string_view text, size_t consumed, std::string_view message) {
    // The place of the last byte taken; the reader may count the end of the text as one more.
    consumed = std::min(consumed, text.size());
    const size_t last = consumed == 0 ? 0 : consumed - 1;
    const std::string_view before = text.substr(0, last);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start =
        before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    const size_t column = consumed == 0 ? 0 : last - line_start + 1;
    return std::string(message) + " at line " + std::to_string(line) + " column " +
           std::to_string(column);
}

std::string json_reader_message(const std::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error …"
    if (what.starts_with("[json.exception.")) {
        size_t end = what.find("] ");
        what = end == std::string_view::npos ? std::string_view{} : what.substr(end + 2);
    }
    if (what.starts_with("parse error")) {
        size_t colon = what.find(": ");
        if (colon != std::string_view::npos) what = what.substr(colon + 2);
    }
    // The text read so far can be as long as the file: never part of a message.
    what = before_any(what, {"; last read: ", " parsing '"});
    return what.empty() ? std::string("invalid JSON") : std::string(what);
}

}  // namespace qv
