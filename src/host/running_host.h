#pragma once

#include "base/process.h"

namespace qv {

// The `quarnvale up` child process this application started (on native the server itself, on
// lima `limactl`, on wsl `wsl.exe`). Its stdin is the null device and its output goes to the log
// file, so it holds no pipes of ours. Dropping it leaves the process running; only
// shutdown_host() stops it.
struct RunningHost {
    Child child;
};

}  // namespace qv
