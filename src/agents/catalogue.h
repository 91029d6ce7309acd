// The coding agents this application can connect to the server's MCP mode, and their states.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qv {

enum class Agent { ClaudeCode, ClaudeDesktop, Cursor, VsCode, Codex, ChatGpt };

enum class AgentState { Connected, Found, NotFound, NeedsRemote };

struct AgentInfo {
    Agent agent;
    std::string_view id;
    std::string_view name;
    std::string_view how;
};

// The catalogue, in its fixed order (the order of the list, of id lookup and of detection).
inline constexpr std::array<AgentInfo, 6> kAgents{{
    {Agent::ClaudeCode, "claude-code", "Claude Code", "claude mcp add"},
    {Agent::ClaudeDesktop, "claude-desktop", "Claude Desktop", "claude_desktop_config.json"},
    {Agent::Cursor, "cursor", "Cursor", "Cursor's install link"},
    {Agent::VsCode, "vs-code", "VS Code", "code --add-mcp"},
    {Agent::Codex, "codex", "Codex", "codex mcp add"},
    {Agent::ChatGpt, "chatgpt", "ChatGPT", "needs a public MCP endpoint"},
}};

inline const AgentInfo& agent_info(Agent a) { return kAgents[static_cast<size_t>(a)]; }

// The agent whose id equals `id` byte for byte, or none.
inline std::optional<Agent> agent_from_id(std::string_view id) {
    for (const auto& info : kAgents) {
        if (info.id == id) return info.agent;
    }
    return std::nullopt;
}

// "connected", "found", "not-found", "needs-remote"
inline std::string_view state_text(AgentState s) {
    static constexpr std::string_view texts[] = {"connected", "found", "not-found", "needs-remote"};
    return texts[static_cast<int>(s)];
}

// "Connected", "Found", "NotFound", "NeedsRemote"
inline std::string_view state_debug_name(AgentState s) {
    static constexpr std::string_view names[] = {"Connected", "Found", "NotFound", "NeedsRemote"};
    return names[static_cast<int>(s)];
}

}  // namespace qv
