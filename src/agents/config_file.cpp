/*
 * Turns a request to set or remove the quarnvale member into new file text, and hands that text to
 * rewrite_file. write_server_entry passes a derive callback that rewrite_file may call once per
 * attempt, each time with the file's current text. edited_text checks that text as UTF-8 and as
 * strict JSON, edits the object under the given key, and renders the result with render_config.
 */
#include "agents/config_file.h"

#include "agents/file_rewrite.h"
#include "agents/text.h"
#include "base/utf8.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServerName = "quarnvale";

// Removes `name` from `obj`, the last member taking its place (the others do not move).
void remove_member_swapping_last(Json& obj, const std::string& name) {
    // Members are indexed by position, so the object's storage must allow random access; the
    // object is rebuilt rather than erased in place. In insertion order, a, b, quarnvale, c, d
    // becomes a, b, d, c.
    auto& map = obj.get_ref<Json::object_t&>();
    auto members = map.begin();
    const size_t count = map.size();
    size_t at = count;
    for (size_t i = 0; i < count; ++i) {
        if (members[i].first == name) {
            at = i;
            break;
        }
    }
    if (at == count) return;
    const size_t last = count - 1;
    Json rebuilt = Json::object();
    for (size_t i = 0; i < count; ++i) {
        if (i == at) {
            if (at != last) rebuilt[members[last].first] = std::move(members[last].second);
        } else if (!(i == last && at != last)) {
            rebuilt[members[i].first] = std::move(members[i].second);
        }
    }
    obj = std::move(rebuilt);
}

// The document's new text, from the file's old one (none when there is no file).
std::expected<std::optional<std::string>, AgentError> edited_text(
    const std::string& shown, const std::optional<std::string>& old_text, std::string_view key,
    const std::optional<Json>& entry) {
    // Nothing to remove from a file that is not there; do not create one.
    if (!old_text && !entry) return std::nullopt;
    if (old_text && !is_valid_utf8(*old_text)) {
        return std::unexpected(
            AgentError::io("reading " + shown, "stream did not contain valid UTF-8"));
    }

    Json doc = Json::object();
    // A missing file, an empty one or one holding only white space starts from an empty object
    // instead of failing to parse.
    if (old_text && !agents::trim_unicode_space(*old_text).empty()) {
        auto parsed = parse_json_strict(*old_text);
        if (!parsed) {
            return std::unexpected(AgentError::message(shown + " is not plain JSON (" +
                                                       parsed.error() +
                                                       "); add the quarnvale entry by hand"));
        }
        doc = std::move(*parsed);
        if (!doc.is_object()) {
            return std::unexpected(AgentError::message(shown + " is not a JSON object"));
        }
    }

    const std::string key_text(key);
    // The key is created even when removing, so a file without it is written back with an empty
    // object under that key.
    if (!doc.contains(key_text)) doc[key_text] = Json::object();
    Json& servers = doc[key_text];
    if (!servers.is_object()) {
        return std::unexpected(
            AgentError::message(key_text + " in " + shown + " is not an object"));
    }
    if (entry) {
        servers[kServerName] = *entry;
    } else {
        remove_member_swapping_last(servers, kServerName);
    }
    return render_config(doc);
}

}  // namespace

std::string render_config(const Json& doc) {
    // ensure_ascii is off, so non-ASCII text stays as written; invalid UTF-8 inside strings
    // becomes U+FFFD instead of throwing.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::expected<void, AgentError> write_server_entry(const fs::path& path, std::string_view key,
                                                   const std::optional<Json>& entry) {
    const std::string shown = agents::path_text(path);
    return rewrite_file(path, [&](const std::optional<std::string>& old_text) {
        return edited_text(shown, old_text, key, entry);
    });
}

}  // namespace qv
