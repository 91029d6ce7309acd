// The agent check with fake agent tools on the PATH (SHELL=/bin/false keeps the login shell's
// PATH out of the way).
#include <gtest/gtest.h>

#include "../host_support.h"
#include "selftest/internal.h"

namespace qv::selftest {
namespace {

using namespace testing_host;
using namespace std::chrono_literals;

// Each test gets a throw-away HOME and its own report. check() runs check_agent against that
// report, and steps() reads back the names of the steps it recorded.
struct AgentCheck : ::testing::Test {
    TempDir home;
    EnvGuard env;
    Json report = new_report(Layer{});

    void SetUp() override {
        env.set("HOME", home.path.string());
        env.set("SHELL", "/bin/false");
        env.unset("XDG_CONFIG_HOME");
        // The fixtures directory comes first on PATH, so the fake agent tools there are found
        // before any real ones on the machine.
        env.set("PATH", std::string(QV_SOURCE_DIR) +
                            "/tests/integration/selftest-fixtures:" + std::getenv("PATH"));
        // Clearing the fake listing's settings means each test starts from the fake's defaults and
        // sets only what it needs.
        for (auto v : {"FAKE_LIST", "FAKE_LIST_EXIT", "FAKE_LIST_SLEEP"}) env.unset(v);
    }
    // The limit becomes agent_list_limit, the time the claude listing may take; the default of 180
    // s is three minutes.
    std::expected<void, std::string> check(std::optional<Agent> agent,
                                           std::chrono::milliseconds limit = 180s) {
        SelfTestTiming timing;
        timing.agent_list_limit = limit;
        return check_agent(report, RunContext{Layer{}, agent, timing, Clock::now(), {}});
    }
    std::vector<std::string> steps() const {
        std::vector<std::string> names;
        for (const auto& s : report["steps"]) names.push_back(s["step"]);
        return names;
    }
};

TEST_F(AgentCheck, WithoutAnAgentNothingRuns) {
    EXPECT_TRUE(check(std::nullopt));
    EXPECT_TRUE(report["steps"].empty());
    EXPECT_FALSE(fs::exists(home / ".claude.json"));
}

TEST_F(AgentCheck, ClaudeListingDecides) {
    struct Case {
        const char* listing;
        const char* exit_status;
        std::optional<std::string> reached;  // the step's detail, or none when the check fails
    };
    // A carriage return is trimmed from the detail. A nonzero exit still passes when the listing
    // shows quarnvale connected. A Failed line fails even when a later line says Connected, and an
    // indented line does not count.
    const Case cases[] = {
        {"quarnvale: q mcp - Connected\r\n", "0", "quarnvale: q mcp - Connected"},
        {"quarnvale: q mcp - Connected\n", "1", "quarnvale: q mcp - Connected"},
        {"quarnvale: q - Failed\nquarnvale: q - Connected\n", "0", std::nullopt},
        {"  quarnvale: q - Connected\n", "0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listing);
        env.set("FAKE_LIST", c.listing);
        env.set("FAKE_LIST_EXIT", c.exit_status);
        // A fresh report for each case, so steps from earlier cases do not pile up.
        report = new_report(Layer{});
        auto outcome = check(Agent::ClaudeCode);
        if (c.reached) {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(steps(),
                      (std::vector<std::string>{"agent connected", "agent reaches quarnvale"}));
            EXPECT_EQ(report["steps"][1]["detail"], *c.reached);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), "claude mcp list: " + std::string(c.listing));
            EXPECT_EQ(steps(), std::vector<std::string>{"agent connected"});
        }
    }
}

TEST_F(AgentCheck, SlowClaudeListingIsAbandoned) {
    env.set("FAKE_LIST_SLEEP", "3");
    // The fake sleeps 3 while the limit is 300 ms, so the listing is abandoned; the error text
    // still names three minutes.
    auto outcome = check(Agent::ClaudeCode, 300ms);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "claude mcp list took over 3 minutes");
    EXPECT_EQ(steps(), std::vector<std::string>{"agent connected"});
}

TEST_F(AgentCheck, AgentsThatCannotConnect) {
    const std::pair<Agent, std::string> cases[] = {
        {Agent::ChatGpt,
         "ChatGPT reaches only a public HTTPS MCP server; this machine's quarnvale is on loopback"},
        {Agent::Codex, "codex is not on this machine"},
    };
    for (const auto& [agent, error] : cases) {
        auto outcome = check(agent);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), error);
    }
    // The report is shared by both cases and stays empty: each agent fails before "agent
    // connected" is recorded.
    EXPECT_TRUE(report["steps"].empty());
}

// Claude Desktop is connected by writing its config file under HOME/.config and gets only the
// "agent connected" step.
TEST_F(AgentCheck, ClaudeDesktopGetsItsFileWritten) {
    ASSERT_TRUE(check(Agent::ClaudeDesktop));
    EXPECT_EQ(steps(), std::vector<std::string>{"agent connected"});
    EXPECT_EQ(report["steps"][0]["detail"]["agent"], "Claude Desktop");
    EXPECT_NE(read_file(home / ".config/Claude/claude_desktop_config.json").find("quarnvale"),
              std::string::npos);
}

}  // namespace
}  // namespace qv::selftest
