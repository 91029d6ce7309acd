/*
 * Stops the process this run launched, then on the wsl layer terminates the distribution even when
 * no process was given.
 */
#include "host/shutdown.h"

#include "app/app.h"
#include "host/wsl.h"

namespace qv {

void shutdown_host(const Layer& layer, std::shared_ptr<RunningHost> running) {
    if (running) running->stop();
    running.reset();
    if (layer.kind == Layer::Kind::Wsl)
        (void)wsl::wsl_run("stopping the distribution", {"--terminate", wsl::kDistribution}, {});
}

void shutdown_host(App& app, std::shared_ptr<RunningHost> running) {
    shutdown_host(app.host_layer, std::move(running));
}

}  // namespace qv
