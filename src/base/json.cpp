#include "base/json.h"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

namespace qv {

namespace {

// "<message> at line L column C" for the last byte of the first `consumed` bytes of `rest`, as
// placed in the text as it came, before the `apart` strings were taken out of it (none of which
// holds a line feed, so only columns move).
std::string error_at(std::string_view rest, std::span<const detail::ApartString> apart,
                     size_t consumed, std::string_view message) {
    // The place of the last byte taken; the reader may count the end of the text as one more.
    consumed = std::min(consumed, rest.size());
    const size_t last = consumed == 0 ? 0 : consumed - 1;
    const std::string_view before = rest.substr(0, last);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start =
        before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    size_t column = consumed == 0 ? 0 : last - line_start + 1;
    for (const auto& a : apart) {
        if (consumed != 0 && a.gap > line_start && a.gap <= last) column += a.length;
    }
    return std::string(message) + " at line " + std::to_string(line) + " column " +
           std::to_string(column);
}

// Builds the document as the library's own reader does, refusing nesting past `max_depth` where
// it starts, and keeps the reader's first complaint with its place. Strings move into the
// document instead of being copied. A value that was taken out of the text beforehand is marked
// by a binary value (which a JSON text never gives) numbering it, and goes in only once the
// document is complete: an object's members live in a vector whose growth copies them, so a
// long string placed early would be copied with each member that follows it.
class StrictDomReader {
  public:
    StrictDomReader(Json& root, std::string_view rest, std::span<detail::ApartString> apart,
                    const JsonCursor& cursor, int max_depth)
        : root_(root), rest_(rest), apart_(apart), cursor_(cursor), max_depth_(max_depth) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
    bool number_float(Json::number_float_t value, const std::string&) { return put(value); }
    bool string(std::string& value) {
        if (taken_apart()) return put(Json::binary({}, next_apart_ - 1));
        return put(std::move(value));
    }
    bool binary(Json::binary_t&) { return false; }  // a JSON text has none
    bool start_object(std::size_t) {
        if (!deeper()) return false;
        stack_.push_back(place(Json::value_t::object));
        return true;
    }
    bool key(std::string& name) {
        member_ =
            &(*stack_.back())[std::move(taken_apart() ? apart_[next_apart_ - 1].value : name)];
        return true;
    }
    bool end_object() { return shallower(); }
    bool start_array(std::size_t) {
        if (!deeper()) return false;
        stack_.push_back(place(Json::value_t::array));
        return true;
    }
    bool end_array() { return shallower(); }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
        fail(position, json_reader_message(ex));
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    // Whether the string the reader just read stands for the next one taken out of the text:
    // the reader stands right behind its closing quote.
    bool taken_apart() {
        if (next_apart_ >= apart_.size() || apart_[next_apart_].gap + 1 != cursor_.consumed()) {
            return false;
        }
        ++next_apart_;
        return true;
    }
    template <class Value>
    Json* place(Value&& value) {
        if (stack_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        if (stack_.back()->is_array()) {
            auto& items = stack_.back()->get_ref<Json::array_t&>();
            items.emplace_back(std::forward<Value>(value));
            return &items.back();
        }
        *member_ = Json(std::forward<Value>(value));
        return member_;
    }
    template <class Value>
    bool put(Value&& value) {
        place(std::forward<Value>(value));
        return true;
    }
    bool deeper() {
        if (++depth_ <= max_depth_) return true;
        fail(cursor_.consumed(), "recursion limit exceeded");
        return false;
    }
    bool shallower() {
        --depth_;
        stack_.pop_back();
        return true;
    }
    void fail(size_t consumed, std::string_view message) {
        if (error_.empty()) error_ = error_at(rest_, apart_, consumed, message);
    }

    Json& root_;
    std::string_view rest_;
    std::span<detail::ApartString> apart_;
    size_t next_apart_ = 0;
    const JsonCursor& cursor_;
    int max_depth_;
    int depth_ = 0;
    std::vector<Json*> stack_;
    Json* member_ = nullptr;
    std::string error_;
};

// Moves the strings taken out of the text into the places their marks hold.
void put_back(Json& value, std::span<detail::ApartString> apart) {
    if (value.is_binary()) {
        value = Json(std::move(apart[value.get_binary().subtype()].value));
    } else if (value.is_structured()) {
        for (auto& item : value) put_back(item, apart);
    }
}

// Parses `rest`, putting the `apart` strings back where they stood.
std::expected<Json, std::string> parse_strict(std::string_view rest,
                                              std::span<detail::ApartString> apart, int max_depth) {
    if (rest.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(error_at(rest, apart, 1, "byte-order mark"));
    }
    Json root;
    JsonCursor cursor;
    StrictDomReader reader(root, rest, apart, cursor, max_depth);
    if (!read_json_events(rest, reader, cursor) || !reader.error().empty()) {
        return std::unexpected(reader.error().empty()
                                   ? error_at(rest, apart, cursor.consumed(), "invalid JSON")
                                   : reader.error());
    }
    if (!apart.empty()) put_back(root, apart);
    return root;
}

// Characters that stand for themselves inside a JSON string.
bool plain(char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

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
    return parse_strict(text, {}, max_depth);
}

void JsonPieces::append(std::string_view piece) {
    taken_ += piece.size();
    size_t at = 0;
    // Copies the piece to the rest up to and with the first of `stops`, and says where that was
    // (npos: the piece ended first).
    auto copy_through = [&](const char* stops) {
        const size_t stop = piece.find_first_of(stops, at);
        const size_t end = stop == std::string_view::npos ? piece.size() : stop + 1;
        rest_.append(piece.substr(at, end - at));
        at = end;
        return stop;
    };
    while (at < piece.size()) {
        switch (state_) {
            case State::Outside:
                if (copy_through("\"") == std::string_view::npos) return;
                state_ = State::Plain;
                break;
            case State::Plain: {
                size_t end = at;
                while (end < piece.size() && plain(piece[end])) ++end;
                const size_t held = plain_.size() + (end - at);
                if (held >= kApartBytes && expected_ > taken_ && plain_.capacity() < held) {
                    // Kept apart for sure now: room for what may still come of it as the length
                    // announced says, but at most kRoomPerByte times what came, so a length that
                    // is announced and never sent takes room only as bytes do come.
                    const size_t room = held * kRoomPerByte;
                    plain_.reserve(std::min(room, plain_.size() + (piece.size() - at) +
                                                      std::min(expected_ - taken_, room)));
                }
                plain_.append(piece.substr(at, end - at));
                at = end;
                if (at == piece.size()) return;
                if (piece[at] == '"' && plain_.size() >= kApartBytes) {
                    const size_t length = plain_.size();
                    apart_.push_back({rest_.size(), length, std::exchange(plain_, std::string())});
                } else {
                    rest_.append(plain_);
                    plain_.clear();
                }
                if (piece[at] == '"') {
                    rest_.push_back('"');
                    ++at;
                    state_ = State::Outside;
                } else {
                    state_ = State::Raw;  // the string goes on in the rest as it comes
                }
                break;
            }
            case State::Raw: {
                const size_t stop = copy_through("\"\\");
                if (stop == std::string_view::npos) return;
                state_ = piece[stop] == '"' ? State::Outside : State::RawEscape;
                break;
            }
            case State::RawEscape:
                rest_.push_back(piece[at++]);
                state_ = State::Raw;
                break;
        }
    }
}

std::expected<Json, std::string> parse_json_strict(JsonPieces text, int max_depth) {
    // A string left open at the end goes back as it came: the reader then finds it unclosed.
    text.rest_.append(std::exchange(text.plain_, std::string()));
    return parse_strict(text.rest_, text.apart_, max_depth);
}

std::string to_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_error_at(std::string_view text, size_t consumed, std::string_view message) {
    return error_at(text, {}, consumed, message);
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
