// What the host environment's operations work with: the layer, the pins they read (always given,
// so tests bring their own) and the time limits. A plain value, read-only while a start runs.
#pragma once

#include <chrono>

#include "host/layer.h"
#include "host/pins.h"

namespace qv {

struct HostTiming {
    // How long a started `quarnvale up` may take to answer.
    std::chrono::milliseconds wait_limit = std::chrono::seconds(600);
    std::chrono::milliseconds poll_pause = std::chrono::seconds(1);
    std::chrono::milliseconds probe_timeout = std::chrono::seconds(5);
    // Short guest commands (version check, credentials script, doctor) get a generous limit so a
    // hung server program cannot hold the start lock forever.
    std::chrono::milliseconds short_command_limit = std::chrono::seconds(120);
};

struct HostEnv {
    Layer layer;
    const Pins* pins = nullptr;
    HostTiming timing;
    // Whether a `quarnvale up` we launch ends when this program ends (the desktop application);
    // the self-test leaves a failed run's server up for a look.
    bool server_dies_with_us = false;
};

}  // namespace qv
