// The windowless end-to-end check behind `--self-test`.
//
// run_self_test blocks the calling thread until the run has ended; it is safe from any thread
// but meant to run once per process.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agents/catalogue.h"
#include "host/host_env.h"
#include "host/layer.h"
#include "host/pins.h"

namespace qv {

// The limits of one run. The shipped program always uses these defaults; tests shrink them.
struct SelfTestTiming {
    HostTiming host{};
    // Each request to the server, the sandbox agent and the preview, body included.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(120);
    // Resolving, connecting, the handshake and each send on the terminal socket.
    std::chrono::milliseconds network_limit = std::chrono::seconds(120);
    std::chrono::milliseconds sandbox_wait = std::chrono::seconds(300);
    std::chrono::milliseconds sandbox_poll = std::chrono::milliseconds(250);
    std::chrono::milliseconds terminal_read = std::chrono::seconds(60);
    int preview_attempts = 60;
    std::chrono::milliseconds preview_pause = std::chrono::milliseconds(500);
    std::chrono::milliseconds agent_list_limit = std::chrono::seconds(180);
};

struct SelfTestOptions {
    Layer layer;
    std::filesystem::path data_dir;  // exists already
    std::string report_path;
    std::optional<Agent> agent;
    const Pins* pins = nullptr;  // the compiled-in pins when null
    SelfTestTiming timing{};
};

// Runs the whole self-test, prints its lines on standard error, writes the JSON report to
// `report_path` (a failed write is ignored) and answers success or the failure's text.
std::expected<void, std::string> run_self_test(const Layer& layer,
                                               const std::filesystem::path& data_dir,
                                               const std::string& report_path,
                                               std::optional<Agent> agent);
std::expected<void, std::string> run_self_test(const SelfTestOptions& options);

}  // namespace qv
