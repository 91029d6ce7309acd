#pragma once

#include "agents/catalogue.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv {

struct DesktopMode {};

struct SelfTestMode {
    std::string report_path = "self-test.json";
    std::optional<Agent> agent;
};

struct UnknownAgent {
    std::string id;
};

// Reads the argument list (program name first). `--self-test` and `--agent` are matched as whole
// arguments anywhere, the first occurrence counting; the argument after `--self-test` is always
// the report path.
std::variant<DesktopMode, SelfTestMode, UnknownAgent> parse_command_line(
    const std::vector<std::string>& args);

}  // namespace qv
