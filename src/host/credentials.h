// The server's saved client credentials and the readiness probe.
//
// All functions are safe from any thread; they keep no state between calls.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/http.h"
#include "host/connection.h"
#include "host/layer.h"
#include "host/pins.h"

namespace qv {

// Prints client.json from where the server saves it ($QUARNVALE_CONFIG, else under
// $XDG_CONFIG_HOME or ~/.config), falling back to ~/.config/quarnvale/client.json.
inline constexpr std::string_view kCredentialsScript =
    R"(f="${QUARNVALE_CONFIG:-${XDG_CONFIG_HOME:-$HOME/.config}/quarnvale/client.json}"; [ -f "$f" ] || f="$HOME/.config/quarnvale/client.json"; cat "$f" 2>/dev/null || true)";

// Reads credentials text: an object with the string members "url" and "key" (each exactly
// once; other members skipped) or an array of exactly two strings. Anything else is none.
std::optional<Connection> parse_connection(std::string_view text);

// Runs the credentials script in the layer. Every failure is none.
std::optional<Connection> read_saved_credentials(
    const Layer& layer, const Pins& pins, std::stop_token st,
    std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(120));

// GET <url without trailing "/">/v1/project with the bearer key; true on 2xx within `timeout`.
// Up to 10 redirects are followed; the key goes along only to /v1/ paths of the url's origin.
// A url or key that would put a line break into the request is refused without any request.
// Each call has an HTTP client of its own.
bool probe_server(const Connection& connection, std::stop_token st,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace qv
