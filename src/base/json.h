// JSON helpers. We use nlohmann::ordered_json everywhere so member order is kept as written.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

using Json = nlohmann::ordered_json;

// Levels of arrays and objects a strict reader takes, the top-level value counting as the first.
inline constexpr int kJsonMaxDepth = 127;

// Parses outside text the way a strict reader does: a byte-order mark is refused, and so is
// nesting deeper than `max_depth` (the library itself has no limit). The error is the reader's
// description of the problem followed by " at line L column C" (never the text it read, which
// may be a megabyte long).
std::expected<Json, std::string> parse_json_strict(std::string_view text,
                                                   int max_depth = kJsonMaxDepth);

namespace detail {
// A string taken out of a JSON text: its characters stood right before `gap` in what remains.
struct ApartString {
    size_t gap = 0;  // the place of its closing quote in the rest
    size_t length = 0;
    std::string value;
};
}  // namespace detail

// A JSON text taken in piece by piece (a large call from the page comes so). Each long string
// whose characters are all plain (printable ASCII but the quote and the backslash, as Base64
// is) is kept apart as it arrives, and reading the text moves it into the parsed value as it is:
// such a string then exists once, never as a whole text, a library token and a value besides.
class JsonPieces {
  public:
    // Plain strings from this length on are kept apart.
    static constexpr size_t kApartBytes = 64 << 10;
    // The most room a string kept apart takes for each byte it holds.
    static constexpr size_t kRoomPerByte = 16;

    // How long the whole text will be, about: a long plain string then grows in few steps of at
    // most kRoomPerByte times what it holds, up to the room the rest of the text needs. Each
    // step copies what it holds, and its page faults hold the thread (a 32 MiB string's stalled
    // it for 60 ms), so steps are large; room not written to costs no memory.
    void expect(size_t bytes) { expected_ = bytes; }
    void append(std::string_view piece);
    // The text so far, each string kept apart standing there as "".
    std::string_view rest() const { return rest_; }

  private:
    friend std::expected<Json, std::string> parse_json_strict(JsonPieces text, int max_depth);
    enum class State { Outside, Plain, Raw, RawEscape };

    std::string rest_;
    std::vector<detail::ApartString> apart_;
    std::string plain_;  // the string being read while all its characters are plain
    State state_ = State::Outside;
    size_t taken_ = 0;     // bytes appended so far
    size_t expected_ = 0;  // of the whole text, when known
};

// Parses a text taken in pieces as parse_json_strict does the same text given whole, with the
// same errors in the same places.
std::expected<Json, std::string> parse_json_strict(JsonPieces text, int max_depth = kJsonMaxDepth);

// Compact JSON text of `value` (no white space), invalid UTF-8 replaced rather than thrown on.
std::string to_compact(const Json& value);

// "<message> at line L column C", the place being the last byte of the first `consumed` bytes of
// `text` (the reader counts a line feed as the end of its line).
std::string json_error_at(std::string_view text, size_t consumed, std::string_view message);

// The library's description of a read failure without what a user cannot use: its
// "[json.exception…]" prefix, its own position, and the text it had read.
std::string json_reader_message(const std::exception& e);

// Follows the library's reader through a text: how many bytes it has taken so far. A SAX handler
// asks it where the reader stands.
struct JsonCursor {
    const char* start = nullptr;
    const char* read_to = nullptr;
    size_t consumed() const { return static_cast<size_t>(read_to - start); }
};

namespace detail {
// A char iterator that moves the cursor along as the reader takes bytes.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    JsonCursor* cursor = nullptr;

    const char& operator*() const { return *at; }
    CountingIterator& operator++() {
        ++at;
        if (cursor && at > cursor->read_to) cursor->read_to = at;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at == other.at; }
};
}  // namespace detail

// Runs the library's strict reader (no comments, nothing after the value) over `text`, sending
// its events to `handler`; `cursor` is kept up to date for the handler. Answers what the reader
// answered: false when the text does not parse or a handler event said stop.
template <typename Handler>
bool read_json_events(std::string_view text, Handler& handler, JsonCursor& cursor) {
    cursor = JsonCursor{text.data(), text.data()};
    detail::CountingIterator first{text.data(), &cursor};
    detail::CountingIterator last{text.data() + text.size(), nullptr};
    return Json::sax_parse(first, last, &handler, Json::input_format_t::json, true, false);
}

}  // namespace qv
