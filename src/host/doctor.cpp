/*
 * Runs the server's doctor command through run_guest_command and turns its printed text into a
 * JSON value, folding run failures and unreadable output into one CommandError type.
 */
#include "host/doctor.h"

#include "host/guest.h"

namespace qv {

std::expected<Json, CommandError> parse_doctor_output(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed)
        return std::unexpected(
            CommandError::msg("quarnvale doctor --json printed no JSON: " + parsed.error()));
    return std::move(*parsed);
}

std::expected<Json, CommandError> host_doctor(const Layer& layer, const Pins& pins,
                                              std::stop_token st, std::chrono::milliseconds limit) {
    auto out = run_guest_command(layer, pins, "quarnvale doctor",
                                 std::string(kServerWord) + " doctor --json", std::move(st), limit);
    // A failed run passes its own error through unchanged; parsing is tried only on output.
    if (!out) return std::unexpected(out.error());
    return parse_doctor_output(*out);
}

}  // namespace qv
