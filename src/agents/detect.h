// Which state each coding agent is in on this machine, the places of the agents' configuration
// files and the search for an agent's program. Detection only reads: it writes nothing, runs no
// agent program and never fails.
//
// All functions are safe from any thread. The first search of the search path may wait for the
// login shell (computed once per process), so call them off the main thread.
#pragma once

#include "base/home.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/catalogue.h"
#include "base/json.h"

namespace qv {

// XDG_CONFIG_HOME when set and absolute, else ~/.config, else none.
std::optional<std::filesystem::path> config_dir();

// The first regular file (symbolic links followed) named `program` in the search path's
// directories, as "entry/program"; none when there is none.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

std::filesystem::path claude_code_config_path();
std::filesystem::path claude_desktop_config_path();
std::filesystem::path cursor_config_path();
std::filesystem::path vs_code_config_path();
std::filesystem::path codex_config_path();

// Whether the JSON file at `path` holds a "quarnvale" member in the object under `key`. A text
// that is not strict JSON counts when it holds "quarnvale" in double quotes anywhere.
bool config_has_server(const std::filesystem::path& path, std::string_view key);

AgentState detect_agent(Agent agent);

struct AgentStatus {
    Agent agent;
    std::string_view name;
    AgentState state;
    std::string_view how;
};

// The six rows of the agents list, in catalogue order, detecting the five detectable agents.
// Blocks on file-system work; run it on a blocking thread.
std::vector<AgentStatus> agents_catalogue();

// [{"agent","name","state","how"}, ...]
Json agents_to_json(const std::vector<AgentStatus>& rows);

}  // namespace qv
