/*
 * Connects and disconnects each catalogued agent by the route that agent supports, and wraps these
 * operations as command bodies that answer compact JSON or error text. Claude Code and Codex go
 * through their own command-line tools, found on the search path and run with run_agent_command.
 * Claude Desktop is edited through write_server_entry, and VS Code gets its entry through its
 * tool. Cursor connects only through an install link that the caller opens, though disconnecting
 * it edits its file directly. Every successful connect or disconnect answers the state that
 * detect_agent then reads from the machine.
 */
#include "agents/connect.h"

#include "agents/config_file.h"
#include "agents/detect.h"
#include "agents/text.h"
#include "base/process.h"
#include "host/child_env.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChatGptRefusal =
    "ChatGPT reaches only a public HTTPS MCP server; this machine's quarnvale is on loopback";

// Fails with not_on_machine, naming the program, when the search path has no regular file of that
// name, so a missing tool is reported before anything runs.
std::expected<fs::path, AgentError> tool(std::string_view program) {
    if (auto found = find_on_path(program)) return *found;
    return std::unexpected(AgentError::not_on_machine(program));
}

// Replaces any earlier registration, then adds the server; the removal's outcome does not matter
// (there may be nothing to remove).
std::expected<void, AgentError> readd_with_tool(std::string_view program,
                                                const std::vector<std::string>& remove_args,
                                                const std::vector<std::string>& add_args,
                                                std::stop_token st) {
    auto path = tool(program);
    if (!path) return std::unexpected(path.error());
    (void)run_agent_command(*path, remove_args, st);
    if (auto added = run_agent_command(*path, add_args, st); !added) {
        return std::unexpected(added.error());
    }
    return {};
}

std::expected<void, AgentError> remove_with_tool(std::string_view program,
                                                 const std::vector<std::string>& args,
                                                 std::stop_token st) {
    auto path = tool(program);
    if (!path) return std::unexpected(path.error());
    if (auto removed = run_agent_command(*path, args, st); !removed) {
        return std::unexpected(removed.error());
    }
    return {};
}

// Shared by connect's re-add and by disconnect, so both address the registration named quarnvale;
// Claude Code's removal is at user scope, Codex's takes no scope, matching the nullopt its add
// passes.
const std::vector<std::string> kClaudeRemove{"mcp", "remove", "--scope", "user", "quarnvale"};
const std::vector<std::string> kCodexRemove{"mcp", "remove", "quarnvale"};

}  // namespace

Json connect_result_json(const ConnectResult& result) {
    Json out = Json::object();
    out["state"] = state_text(result.state);
    // open is JSON null rather than absent when there is no link, so the answer always has all
    // three keys, e.g. state connected, open null, restart false.
    out["open"] = result.open ? Json(*result.open) : Json(nullptr);
    out["restart"] = result.restart;
    return out;
}

std::expected<ConnectResult, AgentError> connect_agent(Agent agent, const McpServer& server,
                                                       std::stop_token st) {
    switch (agent) {
        case Agent::ClaudeCode: {
            auto done =
                readd_with_tool("claude", kClaudeRemove, mcp_add_args(server, "user", "--env"), st);
            if (!done) return std::unexpected(done.error());
            return ConnectResult{detect_agent(agent), std::nullopt, false};
        }
        case Agent::ClaudeDesktop: {
            auto written = write_server_entry(claude_desktop_config_path(), "mcpServers",
                                              server_entry_json(server));
            if (!written) return std::unexpected(written.error());
            // Only Claude Desktop's result asks for a restart; the entry goes straight into its
            // configuration file under mcpServers.
            return ConnectResult{detect_agent(agent), std::nullopt, true};
        }
        case Agent::Cursor: {
            // Cursor writes its own file once the user confirms its dialog, so the state is the
            // one before the link is opened.
            AgentState state = detect_agent(agent);
            return ConnectResult{state, cursor_install_link(server), false};
        }
        case Agent::VsCode: {
            auto path = tool("code");
            if (!path) return std::unexpected(path.error());
            // The tool takes one compact JSON argument: the common entry plus a name and the type
            // stdio. Unlike the other tools, no removal runs first.
            Json entry = server_entry_json(server);
            entry["name"] = "quarnvale";
            entry["type"] = "stdio";
            if (auto added = run_agent_command(*path, {"--add-mcp", to_compact(entry)}, st);
                !added) {
                return std::unexpected(added.error());
            }
            return ConnectResult{detect_agent(agent), std::nullopt, false};
        }
        case Agent::Codex: {
            auto done = readd_with_tool("codex", kCodexRemove,
                                        mcp_add_args(server, std::nullopt, "--env"), st);
            if (!done) return std::unexpected(done.error());
            return ConnectResult{detect_agent(agent), std::nullopt, false};
        }
        case Agent::ChatGpt:
            break;
    }
    // Reached only for ChatGPT, since every other arm returns; nothing is run or written.
    return std::unexpected(AgentError::message(kChatGptRefusal));
}

std::expected<AgentState, AgentError> disconnect_agent(Agent agent, std::stop_token st) {
    // A default-constructed value holds success, so ChatGPT falls through to detection and answers
    // NeedsRemote rather than an error.
    std::expected<void, AgentError> done;
    switch (agent) {
        case Agent::ClaudeCode:
            done = remove_with_tool("claude", kClaudeRemove, st);
            break;
        case Agent::Codex:
            done = remove_with_tool("codex", kCodexRemove, st);
            break;
        case Agent::ClaudeDesktop:
            done = write_server_entry(claude_desktop_config_path(), "mcpServers", std::nullopt);
            break;
        // VS Code's entry sits under servers, not mcpServers; Cursor's file is edited here even
        // though connecting it only offers a link.
        case Agent::Cursor:
            done = write_server_entry(cursor_config_path(), "mcpServers", std::nullopt);
            break;
        case Agent::VsCode:
            done = write_server_entry(vs_code_config_path(), "servers", std::nullopt);
            break;
        case Agent::ChatGpt:
            break;
    }
    if (!done) return std::unexpected(done.error());
    return detect_agent(agent);
}

std::expected<std::string, std::string> agent_connect_command(const Layer& layer,
                                                              const std::string& id,
                                                              const UrlOpener& opener,
                                                              std::stop_token st) {
    // An id not in the catalogue is rejected before any layer work; ids match byte for byte, so
    // "Cursor" fails where "cursor" succeeds.
    auto agent = agent_from_id(id);
    if (!agent) return std::unexpected(std::string("unknown agent"));
    McpServer server = mcp_server_for(layer);
    auto result = connect_agent(*agent, server, st);
    if (!result) return std::unexpected(result.error().text());
    if (result->open) {
        // Only Cursor's result carries a link; if the opener fails, its text becomes the rejection
        // and the detected state is not returned.
        if (auto opened = opener(*result->open); !opened) return std::unexpected(opened.error());
    }
    return to_compact(connect_result_json(*result));
}

std::expected<std::string, std::string> agent_disconnect_command(const std::string& id,
                                                                 std::stop_token st) {
    auto agent = agent_from_id(id);
    if (!agent) return std::unexpected(std::string("unknown agent"));
    auto state = disconnect_agent(*agent, st);
    if (!state) return std::unexpected(state.error().text());
    // The answer is a JSON string, e.g. "not-found" with its quotes.
    return to_compact(Json(state_text(*state)));
}

std::string mcp_server_command(const Layer& layer) {
    // Describes the launch without connecting any agent; connect_agent's server comes from the
    // same mcp_server_for(layer).
    return to_compact(mcp_server_to_json(mcp_server_for(layer)));
}

std::string agents_list_command() {
    try {
        return to_compact(agents_to_json(agents_catalogue()));
    } catch (...) {
        // Detection reports nothing as an error; a fault inside it answers the empty list.
        return "[]";
    }
}

}  // namespace qv
