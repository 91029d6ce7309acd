#pragma once

namespace qv {

// The `quarnvale up` child process this application started.
struct RunningHost {};

}  // namespace qv
