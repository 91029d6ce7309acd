// Stopping what this run of the application started, at exit. Safe from any thread; it blocks.
#pragma once

#include <memory>

#include "host/layer.h"
#include "host/running_host.h"

namespace qv {

struct App;

// Kills the server this run started (SIGKILL through its pidfd, then collects it) and, on the
// wsl layer, terminates the distribution in every case. Never fails; blocks until done.
void shutdown_host(const Layer& layer, std::shared_ptr<RunningHost> running);
void shutdown_host(App& app, std::shared_ptr<RunningHost> running);

}  // namespace qv
