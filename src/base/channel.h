// Where a command streams its messages to the page. Created by the web-view layer; the rest of
// the program only sends on it.
#pragma once

#include "base/json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qv {

struct Channel {
    uint32_t id = 0;
    // Sends one JSON text; false when the page that owned the channel is gone.
    // Safe from any thread; messages from one thread arrive in the order sent.
    std::function<bool(std::string)> send_text;

    // Flow control, where the receiver offers it (both may be empty): the bytes sent that the page
    // has not taken yet, and a one-time call once that falls to `low` or the page is gone. Safe
    // from any thread.
    std::function<size_t()> backlog;
    std::function<void(size_t low, std::function<void()> fn)> when_drained;

    bool send(const Json& message) const { return send_text && send_text(to_compact(message)); }
};

}  // namespace qv
