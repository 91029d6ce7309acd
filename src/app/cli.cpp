/*
 * Picks the run mode. Without `--self-test` the desktop runs. With it, the next argument replaces
 * the default report path, and `--agent` followed by an id either selects that agent or yields
 * `UnknownAgent`; a trailing `--agent` is ignored.
 */
#include "app/cli.h"

#include <algorithm>

namespace qv {

std::variant<DesktopMode, SelfTestMode, UnknownAgent> parse_command_line(
    const std::vector<std::string>& args) {
    auto self_test = std::ranges::find(args, "--self-test");
    if (self_test == args.end()) return DesktopMode{};
    SelfTestMode mode;
    if (std::next(self_test) != args.end()) mode.report_path = *std::next(self_test);
    auto agent = std::ranges::find(args, "--agent");
    if (agent != args.end() && std::next(agent) != args.end()) {
        const std::string& id = *std::next(agent);
        mode.agent = agent_from_id(id);
        if (!mode.agent) return UnknownAgent{id};
    }
    return mode;
}

}  // namespace qv
