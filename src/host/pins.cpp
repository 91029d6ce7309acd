/*
 * Parses the embedded pins JSON into a Pins value, with errors that point at a place in the text.
 * TreeBuilder receives the strict reader's events and keeps a tree of objects and strings, each
 * node holding the byte offset where it ends. Reader then walks that tree record by record,
 * refusing wrong types, duplicate names and missing members at those offsets. pins() parses once
 * on first use and ends the process if the embedded text does not parse.
 */
#include "host/pins.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/json.h"

namespace qv {

namespace embedded {
extern const std::string_view pins_json;
}

namespace {

// The document as read, with where each value and member name ends, so a record's reader can say
// where a problem is. Objects keep their members in the file's order, duplicates included.
struct Node {
    // Other stands for numbers, booleans and binary values, whose contents no record reads.
    enum class Kind { Object, Array, String, Null, Other } kind = Kind::Other;
    std::string text;                                  // a string's value
    std::vector<std::pair<std::string, size_t>> keys;  // member names and where each ends
    std::vector<Node> values;                          // member values, in step with keys
    // Byte offset just past the node, taken from the cursor when the node finished.
    size_t end = 0;
};

// Builds the tree from the reader's events; array elements are read but not kept (no record
// holds an array). Nesting is refused past the strict reader's limit where it starts, so the
// tree, built and torn down recursively, stays shallow.
class TreeBuilder {
  public:
    using J = Json;
    // The cursor is the one parse_pins passes to read_json_events, and its consumed() count gives
    // each node its end offset.
    TreeBuilder(std::string_view text, const JsonCursor& cursor) : text_(text), cursor_(cursor) {}

    bool null() { return leaf(Node::Kind::Null); }
    bool boolean(bool) { return leaf(Node::Kind::Other); }
    bool number_integer(J::number_integer_t) { return number(); }
    bool number_unsigned(J::number_unsigned_t) { return number(); }
    bool number_float(J::number_float_t, const J::string_t&) { return number(); }
    bool binary(J::binary_t&) { return leaf(Node::Kind::Other); }
    bool string(J::string_t& value) {
        Node node{Node::Kind::String, value, {}, {}, cursor_.consumed()};
        return attach(std::move(node));
    }
    bool start_object(std::size_t) { return open(Node::Kind::Object); }
    bool start_array(std::size_t) { return open(Node::Kind::Array); }
    bool key(J::string_t& name) {
        // The name joins the innermost open object. Its value arrives next as a leaf or a closed
        // container and is appended by attach, which keeps keys and values aligned.
        open_.back().keys.emplace_back(name, cursor_.consumed());
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
        // Only the first error is kept; returning false makes the reader stop.
        if (error_.empty()) error_ = json_error_at(text_, position, json_reader_message(ex));
        return false;
    }

    Node root;
    const std::string& error() const { return error_; }

  private:
    bool leaf(Node::Kind kind, size_t end) { return attach(Node{kind, {}, {}, {}, end}); }
    bool leaf(Node::Kind kind) { return leaf(kind, cursor_.consumed()); }
    // The reader has taken the byte after a number to see where it ends, unless the text ended.
    bool number() {
        size_t end = cursor_.consumed();
        // JSON numbers end in a digit, so a digit as the last consumed byte means the text ended
        // right after the number. Otherwise the reader also took the following byte, and the end
        // is one less. Example: in {"a":12}, after 12 the consumed count is 8 because the closing
        // brace was taken, so the end is 7.
        bool at_text_end = end > 0 && std::isdigit(static_cast<unsigned char>(text_[end - 1]));
        return leaf(Node::Kind::Other, at_text_end ? end : end - 1);
    }
    bool open(Node::Kind kind) {
        // Refusing at open keeps the tree no deeper than kJsonMaxDepth, so its recursive
        // destruction stays shallow. The error points at the offset consumed so far.
        if (open_.size() >= static_cast<size_t>(kJsonMaxDepth)) {
            if (error_.empty()) {
                error_ = json_error_at(text_, cursor_.consumed(), "recursion limit exceeded");
            }
            return false;
        }
        open_.push_back(Node{kind, {}, {}, {}, 0});
        return true;
    }
    bool close() {
        // A finished container takes its end from the cursor after its closing bracket and is then
        // attached to its parent like a leaf.
        Node done = std::move(open_.back());
        open_.pop_back();
        done.end = cursor_.consumed();
        return attach(std::move(done));
    }
    bool attach(Node&& node) {
        // With no open container the node becomes the root. Inside an array it is dropped, so
        // arrays keep no elements.
        if (open_.empty())
            root = std::move(node);
        else if (open_.back().kind == Node::Kind::Object)
            open_.back().values.push_back(std::move(node));
        return true;
    }

    std::string_view text_;
    const JsonCursor& cursor_;
    std::vector<Node> open_;
    std::string error_;
};

// Reads records off the tree; the first problem, with its place, is the error.
struct Reader {
    std::string_view text;
    std::string error;

    bool fail(size_t at, const std::string& message) {
        // Only the first problem is recorded; later calls still return false, so every read stops.
        if (error.empty()) error = json_error_at(text, at, message);
        return false;
    }

    // Calls `on_member` for each member in the file's order; a name given twice is refused
    // where its second occurrence stands.
    template <typename F>
    bool read_object(const Node& node, const char* record, F&& on_member) {
        if (node.kind != Node::Kind::Object)
            return fail(node.end, std::string("invalid type: expected ") + record);
        std::set<std::string, std::less<>> seen;
        for (size_t i = 0; i < node.keys.size(); ++i) {
            const auto& [name, name_end] = node.keys[i];
            // A name given twice fails at the end of its second occurrence, before its value is
            // read. Unknown names reach on_member, and each reader's on_member accepts them.
            if (!seen.insert(name).second) return fail(name_end, "duplicate field `" + name + "`");
            if (!on_member(name, node.values[i])) return false;
        }
        return true;
    }

    bool read_string(const Node& node, const std::string& name, std::string& out) {
        if (node.kind != Node::Kind::String)
            return fail(node.end, "invalid type for `" + name + "`: expected a string");
        out = node.text;
        return true;
    }

    // Missing members are reported at the end of their record, in the record's own order.
    bool need(const Node& record, std::initializer_list<std::pair<const char*, bool>> members) {
        for (const auto& [name, seen] : members) {
            // Reports only the first absent member in the listed order, at the record's end.
            // Example: {"url":"x"} read as Pinned fails with missing field `sha256` at the offset
            // just past its closing brace.
            if (!seen) return fail(record.end, std::string("missing field `") + name + "`");
        }
        return true;
    }

    bool read_pinned(const Node& node, Pinned& out) {
        bool url = false, sha = false;
        return read_object(node, "struct Pinned",
                           [&](const std::string& k, const Node& m) {
                               // The assignment inside the && marks the member as seen before its
                               // value is checked; a wrong type still fails through read_string.
                               if (k == "url") return (url = true) && read_string(m, k, out.url);
                               if (k == "sha256")
                                   return (sha = true) && read_string(m, k, out.sha256);
                               return true;
                           }) &&
               need(node, {{"url", url}, {"sha256", sha}});
    }

    bool read_by_arch(const Node& node, ByArch& out) {
        // Null leaves the slot empty. Either arch may be absent or null, since read_by_arch checks
        // no required members.
        auto optional = [&](const Node& m, std::optional<Pinned>& slot) {
            if (m.kind == Node::Kind::Null) return true;
            Pinned p;
            if (!read_pinned(m, p)) return false;
            slot = std::move(p);
            return true;
        };
        return read_object(node, "struct ByArch", [&](const std::string& k, const Node& m) {
            if (k == "aarch64") return optional(m, out.aarch64);
            if (k == "x86_64") return optional(m, out.x86_64);
            return true;
        });
    }

    bool read_server(const Node& node, ServerPin& out) {
        bool version = false, installer = false, sha = false;
        return read_object(node, "struct Quarnvale",
                           [&](const std::string& k, const Node& m) {
                               if (k == "version")
                                   return (version = true) && read_string(m, k, out.version);
                               if (k == "installer")
                                   return (installer = true) && read_string(m, k, out.installer);
                               if (k == "installerSha256")
                                   return (sha = true) && read_string(m, k, out.installer_sha256);
                               return true;
                           }) &&
               need(node,
                    {{"version", version}, {"installer", installer}, {"installerSha256", sha}});
    }

    bool read_lima(const Node& node, LimaPin& out) {
        bool version = false, arm = false, x86 = false;
        return read_object(node, "struct Lima",
                           [&](const std::string& k, const Node& m) {
                               if (k == "version")
                                   return (version = true) && read_string(m, k, out.version);
                               if (k == "darwin-aarch64")
                                   return (arm = true) && read_pinned(m, out.darwin_aarch64);
                               if (k == "darwin-x86_64")
                                   return (x86 = true) && read_pinned(m, out.darwin_x86_64);
                               return true;
                           }) &&
               need(node, {{"version", version}, {"darwin-aarch64", arm}, {"darwin-x86_64", x86}});
    }

    bool read_pins(const Node& node, Pins& out) {
        // All four sections are required; unknown top-level names are ignored.
        bool q = false, l = false, g = false, w = false;
        return read_object(node, "struct Pins",
                           [&](const std::string& k, const Node& m) {
                               if (k == "quarnvale")
                                   return (q = true) && read_server(m, out.quarnvale);
                               if (k == "lima") return (l = true) && read_lima(m, out.lima);
                               if (k == "guest") return (g = true) && read_by_arch(m, out.guest);
                               if (k == "wsl") return (w = true) && read_by_arch(m, out.wsl);
                               return true;
                           }) &&
               need(node, {{"quarnvale", q}, {"lima", l}, {"guest", g}, {"wsl", w}});
    }
};

}  // namespace

std::expected<Pins, std::string> parse_pins(std::string_view text) {
    JsonCursor cursor;
    TreeBuilder tree(text, cursor);
    // A syntax error carries TreeBuilder's message and place. A false return with no message
    // recorded falls back to "invalid JSON" at the consumed offset.
    if (!read_json_events(text, tree, cursor)) {
        return std::unexpected(tree.error().empty()
                                   ? json_error_at(text, cursor.consumed(), "invalid JSON")
                                   : tree.error());
    }
    Reader reader{text, {}};
    Pins pins;
    // Reader only sees a tree that parsed, so its errors are about shape: types, duplicates and
    // missing members.
    if (!reader.read_pins(tree.root, pins)) return std::unexpected(reader.error);
    return pins;
}

const Pins& pins() {
    // The value is built once, on the first call, and the language makes that initialization
    // thread-safe.
    static const Pins value = [] {
        auto parsed = parse_pins(embedded::pins_json);
        if (!parsed) {
            std::fprintf(stderr, "pins.json is valid: %s\n", parsed.error().c_str());
            std::fflush(stderr);
            // _Exit ends the process at once with status 101, without running exit handlers, so a
            // broken embedded document never reaches callers.
            std::_Exit(101);
        }
        return std::move(*parsed);
    }();
    return value;
}

std::string_view build_arch() {
#if defined(__aarch64__)
    return "aarch64";
#else
    return "x86_64";
#endif
}

// Like build_arch, this is chosen at compile time: aarch64 builds use the aarch64 entry and every
// other build the x86_64 one.
const std::optional<Pinned>& for_build_arch(const ByArch& by_arch) {
#if defined(__aarch64__)
    return by_arch.aarch64;
#else
    return by_arch.x86_64;
#endif
}

}  // namespace qv
