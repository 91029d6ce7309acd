/*
 * Builds, for each host layer, the command, arguments and environment pairs that start the
 * server's MCP mode, and renders that one McpServer value in the shapes agents take: a JSON
 * answer, a configuration entry, an argument list for an agent's "mcp add" command, or an install
 * link. mcp_server_for picks the builder from the layer kind, and every renderer reads only the
 * McpServer it is given, so all renderings describe the same launch.
 */
#include "agents/mcp.h"

#include <cstdlib>

#include "agents/text.h"
#include "base/base64.h"
#include "base/utf8.h"
#include "host/lima.h"
#include "host/pins.h"
#include "host/wsl.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Cursor's link handler owns this host; the scheme, path and query are ours to fill.
constexpr std::string_view kCursorLinkBase = "cursor://anysphere.cursor-deeplink/mcp/install";

// An unset variable or one that is not valid UTF-8 reads as empty, so the native command then
// becomes "/.local/bin/quarnvale".
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return {};
    return v;
}

// application/x-www-form-urlencoded serialisation of one name or value.
std::string form_urlencode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // '~' is not in this set, so it is written as "%7E"; "a b/c" becomes "a+b%2Fc".
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '*' || c == '-' || c == '.' || c == '_';
        if (keep) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High nibble first, then low: '/' (0x2F) becomes "%2F".
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

McpServer mcp_server_native() { return {env_text("HOME") + "/.local/bin/quarnvale", {"mcp"}, {}}; }

McpServer mcp_server_lima(const fs::path& dir) {
    return {agents::path_text(lima::limactl_path(pins(), dir)),
            {"shell", "--workdir", "/", lima::kInstance, "sh", "-c",
             "exec \"$HOME/.local/bin/quarnvale\" mcp"},
            {{"LIMA_HOME", agents::path_text(lima::lima_home(dir))}}};
}

McpServer mcp_server_wsl() {
    return {agents::path_text(wsl::wsl_exe_path()),
            {"-d", wsl::kDistribution, "-u", wsl::kUser, "--cd", "~", "-e",
             std::string("/home/") + wsl::kUser + "/.local/bin/quarnvale", "mcp"},
            {}};
}

McpServer mcp_server_for(const Layer& layer) {
    switch (layer.kind) {
        case Layer::Kind::Wsl:
            return mcp_server_wsl();
        case Layer::Kind::Lima:
            return mcp_server_lima(layer.dir);
        // Native leaves the switch; the native form after it is also what any other kind value
        // gets.
        case Layer::Kind::Native:
            break;
    }
    return mcp_server_native();
}

Json mcp_server_to_json(const McpServer& server) {
    Json env = Json::array();
    // Pairs in an array keep their order and any repeated name.
    for (const auto& [name, value] : server.env) env.push_back(Json::array({name, value}));
    Json out = Json::object();
    out["command"] = server.command;
    out["args"] = server.args;
    out["env"] = std::move(env);
    return out;
}

Json server_entry_json(const McpServer& server) {
    Json out = Json::object();
    out["command"] = server.command;
    out["args"] = server.args;
    // The "env" key is left out entirely when there is nothing to set; as an object, a repeated
    // name keeps its last value.
    if (!server.env.empty()) {
        Json env = Json::object();
        for (const auto& [name, value] : server.env) env[name] = value;
        out["env"] = std::move(env);
    }
    return out;
}

std::vector<std::string> mcp_add_args(const McpServer& server,
                                      std::optional<std::string_view> scope,
                                      std::string_view env_flag) {
    std::vector<std::string> out{"mcp", "add", "quarnvale"};
    if (scope) {
        out.emplace_back("--scope");
        out.emplace_back(*scope);
    }
    for (const auto& [name, value] : server.env) {
        out.emplace_back(env_flag);
        out.push_back(name + "=" + value);
    }
    // "--" ends the agent's own options, so server arguments such as "-d" or "--cd" are passed on
    // rather than read as flags.
    out.emplace_back("--");
    out.push_back(server.command);
    out.insert(out.end(), server.args.begin(), server.args.end());
    return out;
}

std::string cursor_install_link(const McpServer& server) {
    // Base64 text may hold '+', '/' and '=', which the encoding below turns into "%2B", "%2F" and
    // "%3D".
    std::string config = base64_encode(to_compact(server_entry_json(server)));
    std::string link(kCursorLinkBase);
    link += "?" + form_urlencode("name") + "=" + form_urlencode("quarnvale");
    link += "&" + form_urlencode("config") + "=" + form_urlencode(config);
    return link;
}

}  // namespace qv
