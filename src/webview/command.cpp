/*
 * Answers one page command call and reads its arguments. Each answer goes through a once_flag held
 * by a shared pointer, so a copy made by without_args shares it and only the first answer reaches
 * the bridge. Every argument reader starts with member, which looks up the key. Any failure
 * rejects the call with an invalid-args message and returns an empty error, so a handler only has
 * to check the result and return.
 */
#include "webview/command.h"

#include <charconv>
#include <limits>

namespace qv {

namespace {

// How the argument reader names a JSON value it did not expect.
std::string describe(const Json& v) {
    // String values are dumped with their quotes and escapes, so the value a reads as string "a"
    // in the message.
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace

CommandCall::CommandCall(std::string name, Json args, Resolve resolve, Reject reject,
                         ChannelFactory channels)
    : name_(std::move(name)),
      args_(std::move(args)),
      answered_(std::make_shared<std::once_flag>()),
      resolve_(std::move(resolve)),
      reject_(std::move(reject)),
      channels_(std::move(channels)) {}

CommandCall CommandCall::without_args() const {
    CommandCall copy(name_, Json(), resolve_, reject_, channels_);
    // The constructor made a fresh flag for the copy; pointing answered_ at the original's flag is
    // what lets both calls share one answer.
    copy.answered_ = answered_;
    return copy;
}

void CommandCall::resolve_json(const std::string& json_text) {
    std::call_once(*answered_, [&] { resolve_(json_text); });
}

void CommandCall::reject(const std::string& message) {
    // The message is sent as JSON text, so reject_ receives a quoted, escaped string, while
    // resolve_json passes its text on unchanged.
    std::call_once(*answered_, [&] { reject_(to_compact(Json(message))); });
}

void CommandCall::reject_invalid(const char* key, const std::string& reason) {
    reject("invalid args `" + std::string(key) + "` for command `" + name_ + "`: " + reason);
}

std::expected<const Json*, std::monostate> CommandCall::member(const char* key) {
    if (args_.is_object()) {
        auto it = args_.find(key);
        if (it != args_.end()) return &*it;
    }
    // An argument value that is not an object, such as the null that without_args leaves, counts
    // as missing for every key.
    reject_invalid(key, "command " + name_ + " missing required key " + key);
    return std::unexpected(std::monostate{});
}

std::expected<std::string, std::monostate> CommandCall::string_arg(const char* key) {
    auto v = member(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) {
        reject_invalid(key, "invalid type: " + describe(**v) + ", expected a string");
        return std::unexpected(std::monostate{});
    }
    return (*v)->get<std::string>();
}

std::expected<uint64_t, std::monostate> CommandCall::u64_arg(const char* key) {
    auto v = member(key);
    if (!v) return std::unexpected(v.error());
    const Json& j = **v;
    if (j.is_number_unsigned()) return j.get<uint64_t>();
    // The unsigned case was checked first, so only a negative integer gets here: a wrong value,
    // not a wrong type.
    if (j.is_number_integer()) {
        reject_invalid(key, "invalid value: " + describe(j) + ", expected u64");
    } else {
        reject_invalid(key, "invalid type: " + describe(j) + ", expected u64");
    }
    return std::unexpected(std::monostate{});
}

std::expected<Json, std::monostate> CommandCall::object_arg(const char* key) {
    auto v = member(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_object()) {
        reject_invalid(key, "invalid type: " + describe(**v) + ", expected a map");
        return std::unexpected(std::monostate{});
    }
    return **v;
}

std::expected<Channel, std::monostate> CommandCall::channel_arg(const char* key) {
    auto v = member(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) {
        reject_invalid(key, "invalid type: " + describe(**v) + ", expected a string");
        return std::unexpected(std::monostate{});
    }
    const std::string text = (*v)->get<std::string>();
    const std::string_view prefix = kChannelPrefix;
    uint32_t id = 0;
    // The prefix needs at least one character after it, and from_chars must consume all of the
    // rest as a uint32: "__CHANNEL__:12" gives 12, while "__CHANNEL__:12x", "__CHANNEL__:-1" or a
    // number above 4294967295 fails.
    bool ok = text.starts_with(prefix) && text.size() > prefix.size();
    if (ok) {
        auto* first = text.data() + prefix.size();
        auto* last = text.data() + text.size();
        auto [ptr, ec] = std::from_chars(first, last, id);
        ok = ec == std::errc() && ptr == last;
    }
    // Without a channel factory, every channel argument is refused with the same message as
    // malformed text.
    if (!ok || !channels_) {
        reject("invalid channel value `" + text + "`, expected a string in the `" +
               std::string(prefix) + "ID` format");
        return std::unexpected(std::monostate{});
    }
    return channels_(id);
}

}  // namespace qv
