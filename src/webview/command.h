// One call of a page command, as the bridge delivers it to the application's command handler.
#pragma once

#include "base/channel.h"
#include "base/json.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <string>

namespace qv {

class CommandCall {
public:
    using Resolve = std::function<void(std::string json_text)>;
    using Reject = std::function<void(std::string json_text)>;
    using ChannelFactory = std::function<Channel(uint32_t id)>;

    CommandCall(std::string name, Json args, Resolve resolve, Reject reject, ChannelFactory channels);

    const std::string& name() const { return name_; }
    // The same call without its arguments: answering either answers both (only the first
    // answer counts). For answering after the call itself was moved away.
    CommandCall without_args() const;
    const Json& args() const { return args_; }
    // For a command that takes a large value out of its arguments instead of copying it.
    Json& args() { return args_; }

    // Answers the call with a JSON text. Only the first answer counts. Safe from any thread.
    void resolve_json(const std::string& json_text);
    void resolve(const Json& value) { resolve_json(to_compact(value)); }
    // Rejects the call with one plain string (sent as a JSON string).
    void reject(const std::string& message);

    // Argument readers. On failure they reject the call with the invalid-args text and return
    // an error; the caller then just returns.
    std::expected<std::string, std::monostate> string_arg(const char* key);
    std::expected<uint64_t, std::monostate> u64_arg(const char* key);
    std::expected<Json, std::monostate> object_arg(const char* key);
    std::expected<Channel, std::monostate> channel_arg(const char* key);

private:
    std::expected<const Json*, std::monostate> member(const char* key);
    void reject_invalid(const char* key, const std::string& reason);

    std::string name_;
    Json args_;
    std::shared_ptr<std::once_flag> answered_;
    Resolve resolve_;
    Reject reject_;
    ChannelFactory channels_;
};

// The application's handler: returns false when the name matches no command (the bridge then
// rejects with "Command {} not found").
using CommandHandler = std::function<bool(CommandCall&& call)>;

// The text form of a channel in command arguments: this prefix followed by its number.
inline constexpr const char* kChannelPrefix = "__CHANNEL__:";

}  // namespace qv
