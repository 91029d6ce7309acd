// Progress messages of the start sequence and of the layer set-up. The functions are safe from
// any thread; a sink is called on the task that runs the start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/json.h"

namespace qv {

struct Progress {
    // "prepare", "check", "install", "start", "ready", "download", "vm", "wsl"; and "stopped",
    // sent after "ready" when the supervised server has ended by itself
    std::string step;
    std::string detail;  // the sentence shown to the user
    std::optional<uint64_t> done;   // bytes, only while downloading
    std::optional<uint64_t> total;  // total bytes of a download, when known
};

// {"step":…,"detail":…,"done":…,"total":…}: all four members, absent counts as null.
Json progress_to_json(const Progress& p);

// Where progress goes. Never fails.
using ProgressSink = std::function<void(Progress)>;

// A sink that sends each message on `channel`; a failed send is ignored.
ProgressSink channel_sink(Channel channel);

}  // namespace qv
