#pragma once

#include "app/app.h"
#include "webview/webview.h"

#include <string_view>

namespace qv {

// Writes "message" (then ": " and `error` when given) to standard error and ends the process with
// exit status 101.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view error = {});

// Builds and runs the desktop application; never returns.
[[noreturn]] void run();

// The run-event callback: on the exit event, stops the server this process started.
void on_run_event(App& app, RunEvent event);

}  // namespace qv
