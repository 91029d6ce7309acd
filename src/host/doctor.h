// The server's doctor report for this machine. Safe from any thread; host_doctor blocks.
#pragma once

#include <chrono>
#include <expected>
#include <stop_token>
#include <string_view>

#include "base/json.h"
#include "host/errors.h"
#include "host/layer.h"
#include "host/pins.h"

namespace qv {

// Reads the doctor's output: one JSON value of any kind, white space around it allowed, member
// order kept; else "quarnvale doctor --json printed no JSON: <reader's message>".
std::expected<Json, CommandError> parse_doctor_output(std::string_view text);

// Runs `quarnvale doctor --json` in the layer. Takes no lock: it may run during a start.
std::expected<Json, CommandError> host_doctor(
    const Layer& layer, const Pins& pins, std::stop_token st,
    std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace qv
