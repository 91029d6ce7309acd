// Stopping what this run of the application started, at exit. Safe from any thread; it blocks.
#pragma once

#include <optional>

#include "host/layer.h"
#include "host/running_host.h"

namespace qv {

struct App;

// Kills the server this run started (SIGKILL through its pidfd, then collects it) and, on the
// wsl layer, terminates the distribution in every case. Never fails; blocks until done.
void shutdown_host(const Layer& layer, std::optional<RunningHost> running);
void shutdown_host(App& app, std::optional<RunningHost> running);

}  // namespace qv
