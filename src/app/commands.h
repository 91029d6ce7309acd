#pragma once

#include "app/app.h"
#include "webview/command.h"

namespace qv {

// The application's command handler: routes the page's ten commands. Returns false for a name
// that matches none. Called on the main thread; never waits there.
bool host_commands_dispatch(App& app, CommandCall&& call);

// The `host_info` answer: os, arch, layer, quarnvale (the pinned server version), app, and
// dataDir (the application data directory, where the server's start log is written).
Json host_info(const App& app);

}  // namespace qv
