/*
 * Reads each agent's configuration file, and failing that looks for its program or folder, to rank
 * it Connected, Found or NotFound; ChatGPT is always NeedsRemote. Paths are built from home_dir
 * and config_dir, and find_on_path scans the login shell's search path or PATH. Every file read
 * goes through read_utf8_file, so an unreadable or non-UTF-8 file simply counts as lacking the
 * server. agents_catalogue runs detection over the catalogue, and agents_to_json turns the rows
 * into the list answer.
 */
#include "agents/detect.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agents/text.h"
#include "base/file.h"
#include "base/home.h"
#include "base/utf8.h"
#include "host/child_env.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServerName = "quarnvale";

// The whole file as UTF-8 text; none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path) {
    auto bytes = read_whole_file(path);
    // Unreadable and non-UTF-8 files are treated alike, so a detection read never reports an
    // error.
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

bool has_server_under(const Json& doc, std::string_view key) {
    if (!doc.is_object()) return false;
    auto it = doc.find(std::string(key));
    // The key must hold an object with a quarnvale member; a quarnvale at top level, or under a
    // key that is not an object, does not count.
    return it != doc.end() && it->is_object() && it->contains(kServerName);
}

bool is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path under(const std::optional<fs::path>& base, std::initializer_list<const char*> parts) {
    // With no base directory the parts form a relative path, e.g. .cursor/mcp.json, resolved
    // against the working directory.
    fs::path p = base.value_or(fs::path());
    for (const char* part : parts) p /= part;
    return p;
}

bool codex_has_server(const fs::path& path) {
    auto text = read_utf8_file(path);
    if (!text) return false;
    const std::string header = "[mcp_servers." + std::string(kServerName) + "]";
    std::string_view rest = *text;
    for (;;) {
        size_t nl = rest.find('\n');
        // Each line is compared whole after trimming: "  [mcp_servers.quarnvale]  " matches, while
        // "[mcp_servers.quarnvale.env]" and a quoted name do not. substr with npos takes the last
        // line, which is checked before the loop stops.
        if (agents::trim_unicode_space(rest.substr(0, nl)) == header) return true;
        if (nl == std::string_view::npos) return false;
        rest.remove_prefix(nl + 1);
    }
}

}  // namespace

std::optional<fs::path> config_dir() {
    // Only an absolute value is used; an empty or relative XDG_CONFIG_HOME falls back to the home
    // directory.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return fs::path(x);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".config";
}

std::optional<fs::path> find_on_path(std::string_view program) {
    std::string dirs;
    // The login shell's search path takes precedence; PATH is the fallback, and a PATH that is not
    // valid UTF-8 means no search at all.
    if (const auto& lsp = login_shell_path()) {
        dirs = *lsp;
    } else {
        const char* p = std::getenv("PATH");
        if (!p || !is_valid_utf8(p)) return std::nullopt;
        dirs = p;
    }
    std::string_view rest = dirs;
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
        // Empty entries are skipped: "/a::/b" yields /a then /b. Only the file type is checked,
        // not execute permission.
        if (entry.empty()) continue;
        fs::path candidate = fs::path(entry) / program;
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

fs::path claude_code_config_path() { return under(home_dir(), {".claude.json"}); }
fs::path claude_desktop_config_path() {
    return under(config_dir(), {"Claude", "claude_desktop_config.json"});
}
fs::path cursor_config_path() { return under(home_dir(), {".cursor", "mcp.json"}); }
fs::path vs_code_config_path() { return under(config_dir(), {"Code", "User", "mcp.json"}); }
fs::path codex_config_path() { return under(home_dir(), {".codex", "config.toml"}); }

bool config_has_server(const fs::path& path, std::string_view key) {
    auto text = read_utf8_file(path);
    if (!text) return false;
    if (auto doc = parse_json_strict(*text)) return has_server_under(*doc, key);
    // Files with comments or trailing commas: settle for the quoted name anywhere.
    return text->find("\"" + std::string(kServerName) + "\"") != std::string::npos;
}

AgentState detect_agent(Agent agent) {
    auto found_if = [](bool present) { return present ? AgentState::Found : AgentState::NotFound; };
    switch (agent) {
        case Agent::ClaudeCode: {
            // Only strict JSON counts here; this file is never searched as text.
            if (auto text = read_utf8_file(claude_code_config_path())) {
                if (auto doc = parse_json_strict(*text);
                    doc && has_server_under(*doc, "mcpServers")) {
                    return AgentState::Connected;
                }
            }
            // Connected wins over every other check; the program search runs only when the server
            // entry is missing.
            return found_if(find_on_path("claude").has_value());
        }
        case Agent::ClaudeDesktop: {
            fs::path file = claude_desktop_config_path();
            if (config_has_server(file, "mcpServers")) return AgentState::Connected;
            // Found means the configuration directory exists, even with no file in it.
            return found_if(is_dir(file.parent_path()));
        }
        case Agent::Cursor: {
            if (config_has_server(cursor_config_path(), "mcpServers")) return AgentState::Connected;
            return found_if(find_on_path("cursor") || is_dir(under(home_dir(), {".cursor"})));
        }
        case Agent::VsCode: {
            if (config_has_server(vs_code_config_path(), "servers")) return AgentState::Connected;
            return found_if(find_on_path("code").has_value());
        }
        case Agent::Codex: {
            if (codex_has_server(codex_config_path())) return AgentState::Connected;
            return found_if(find_on_path("codex").has_value());
        }
        case Agent::ChatGpt:
            break;
    }
    return AgentState::NeedsRemote;
}

std::vector<AgentStatus> agents_catalogue() {
    std::vector<AgentStatus> rows;
    rows.reserve(kAgents.size());
    for (const auto& info : kAgents) {
        AgentState state =
            info.agent == Agent::ChatGpt ? AgentState::NeedsRemote : detect_agent(info.agent);
        rows.push_back({info.agent, info.name, state, info.how});
    }
    return rows;
}

Json agents_to_json(const std::vector<AgentStatus>& rows) {
    Json out = Json::array();
    for (const auto& row : rows) {
        Json obj = Json::object();
        // The agent is written by its catalogue id, e.g. vs-code, while name keeps the display
        // text VS Code.
        obj["agent"] = agent_info(row.agent).id;
        obj["name"] = row.name;
        obj["state"] = state_text(row.state);
        obj["how"] = row.how;
        out.push_back(std::move(obj));
    }
    return out;
}

}  // namespace qv
