// The bodies of the host_start and host_doctor commands. They block: the command handler runs
// them as tasks.
#pragma once

#include <stop_token>

#include "webview/command.h"

namespace qv {

struct App;

// host_start {onProgress}: answers {"url"} or {"url","installedNow"}, or rejects with the text.
void cmd_host_start(App& app, CommandCall& call, std::stop_token st);
// host_doctor: answers the doctor's JSON report, or rejects with the text.
void cmd_host_doctor(App& app, CommandCall& call, std::stop_token st);

}  // namespace qv
