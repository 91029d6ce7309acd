// How a coding agent starts the server's MCP mode from this machine, one form per host layer,
// and the renderings handed to agents (command answer, configuration entry, "mcp add" arguments,
// Cursor's install link). Never carries the server's URL or key.
//
// All functions read only the process environment and are safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "host/layer.h"

namespace qv {

struct McpServer {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};

// $HOME/.local/bin/quarnvale mcp (HOME unset or not UTF-8 reads as empty).
McpServer mcp_server_native();
// limactl of the Lima tools under `dir`, shelling into the "quarnvale" VM, with LIMA_HOME.
McpServer mcp_server_lima(const std::filesystem::path& dir);
// wsl.exe running the server in the "Quarnvale" distribution as user "quarnvale".
McpServer mcp_server_wsl();
// The form for a layer.
McpServer mcp_server_for(const Layer& layer);

// {"command", "args", "env": [[name, value], ...]} — the mcp_server answer and the self-test value.
Json mcp_server_to_json(const McpServer& server);
// {"command", "args"[, "env": {name: value}]} — what goes into an agent's configuration.
Json server_entry_json(const McpServer& server);
// mcp add quarnvale [--scope S] [FLAG NAME=VALUE]... -- command args...
std::vector<std::string> mcp_add_args(const McpServer& server,
                                      std::optional<std::string_view> scope,
                                      std::string_view env_flag);

// cursor://<host>/mcp/install?name=quarnvale&config=<Base64 of the compact entry>
std::string cursor_install_link(const McpServer& server);

}  // namespace qv
