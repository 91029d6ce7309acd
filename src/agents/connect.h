// Connecting and disconnecting coding agents, and the bodies of the agent commands.
//
// Safe from any thread; every function here blocks (tool runs, file work, detection), so run
// them on a task, never on the main thread.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "agents/catalogue.h"
#include "agents/mcp.h"
#include "agents/runner.h"
#include "base/json.h"
#include "host/layer.h"

namespace qv {

struct ConnectResult {
    AgentState state;
    std::optional<std::string> open;  // the install link that was (to be) opened: Cursor only
    bool restart = false;             // Claude Desktop only
};

// {"state", "open", "restart"}
Json connect_result_json(const ConnectResult& result);

// Connects `agent` to the server described by `server` and detects its state afterwards (Cursor:
// before; its link is answered in `open`, not opened here).
std::expected<ConnectResult, AgentError> connect_agent(Agent agent, const McpServer& server,
                                                       std::stop_token st = {});

// Takes the server out of `agent`'s configuration and answers the state detected afterwards.
std::expected<AgentState, AgentError> disconnect_agent(Agent agent, std::stop_token st = {});

// Opens a link with the desktop's URL opener; the error is the opener's own text.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// The command bodies: the compact JSON answer, or the rejection text.
std::expected<std::string, std::string> agent_connect_command(const Layer& layer,
                                                              const std::string& id,
                                                              const UrlOpener& opener,
                                                              std::stop_token st = {});
std::expected<std::string, std::string> agent_disconnect_command(const std::string& id,
                                                                 std::stop_token st = {});
// Never fails: the launch description of `layer` as compact JSON.
std::string mcp_server_command(const Layer& layer);
// Never fails: the agents list as compact JSON ([] when detection broke down).
std::string agents_list_command();

}  // namespace qv
