/*
 * Bodies of the host start and doctor commands: each runs the blocking operation with the stop
 * token and settles the call with the answer or the error.
 */
#include "host/host_commands.h"

#include "app/app.h"
#include "host/doctor.h"
#include "host/pins.h"
#include "host/progress.h"
#include "host/start.h"

namespace qv {

void cmd_host_start(App& app, CommandCall& call, std::stop_token st) {
    auto channel = call.channel_arg("onProgress");
    // Without a progress channel this returns without resolving or rejecting the call here.
    if (!channel) return;
    auto answer = host_start_sequence(app, pins(), channel_sink(std::move(*channel)), st);
    if (answer)
        call.resolve(*answer);
    else
        call.reject(answer.error());
}

void cmd_host_doctor(App& app, CommandCall& call, std::stop_token st) {
    auto report = host_doctor(app.host_layer, pins(), st);
    if (report)
        call.resolve(*report);
    else
        call.reject(report.error().text());
}

}  // namespace qv
