// The agent catalogue: ids, rows and their JSON form.
#include <gtest/gtest.h>

#include "agents/catalogue.h"
#include "agents/detect.h"
#include "agents/runner.h"

namespace qv {
namespace {

// Only the exact lower-case, hyphenated ids are accepted. Any difference in case, surrounding
// white space, a trailing newline, a partial or display name, or an empty id gives no agent.
TEST(AgentsCatalogue, IdsMatchExactlyOrNotAtAll) {
    struct Case {
        std::string_view id;
        std::optional<Agent> agent;
    } cases[] = {
        {"claude-code", Agent::ClaudeCode},
        {"claude-desktop", Agent::ClaudeDesktop},
        {"cursor", Agent::Cursor},
        {"vs-code", Agent::VsCode},
        {"codex", Agent::Codex},
        {"chatgpt", Agent::ChatGpt},
        {"Claude-Code", std::nullopt},
        {" claude-code", std::nullopt},
        {"claude-code\n", std::nullopt},
        {"claude", std::nullopt},
        {"Claude Code", std::nullopt},
        {"vscode", std::nullopt},
        {"vs code", std::nullopt},
        {"", std::nullopt},
        {"ChatGPT", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_from_id(c.id), c.agent) << "'" << c.id << "'";
}

// Each row becomes an object with the keys agent, name, state and how, in that order. The state is
// written hyphenated, so NeedsRemote becomes "needs-remote". An empty list gives "[]".
TEST(AgentsCatalogue, RowsSerialiseWithFourKeysInOrder) {
    std::vector<AgentStatus> rows{
        {Agent::ClaudeCode, "Claude Code", AgentState::Found, "claude mcp add"},
        {Agent::ChatGpt, "ChatGPT", AgentState::NeedsRemote, "needs a public MCP endpoint"},
    };
    EXPECT_EQ(
        to_compact(agents_to_json(rows)),
        R"([{"agent":"claude-code","name":"Claude Code","state":"found","how":"claude mcp add"},)"
        R"({"agent":"chatgpt","name":"ChatGPT","state":"needs-remote","how":"needs a public MCP endpoint"}])");
    EXPECT_EQ(to_compact(agents_to_json({})), "[]");
}

// `failed` appends the command's output verbatim, newlines included. `io` joins the path and the
// system text with ": ".
TEST(AgentsCatalogue, ErrorTexts) {
    EXPECT_EQ(AgentError::not_on_machine("code").text(), "code is not on this machine");
    EXPECT_EQ(AgentError::message("whole text").text(), "whole text");
    EXPECT_EQ(AgentError::failed("/bin/claude mcp", "a\nb\n").text(),
              "/bin/claude mcp failed: a\nb\n");
    EXPECT_EQ(AgentError::io("/bin/x", "Permission denied (os error 13)").text(),
              "/bin/x: Permission denied (os error 13)");
}

}  // namespace
}  // namespace qv
