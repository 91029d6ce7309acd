/*
 * Checks how parse_command_line sorts an argument list into desktop mode, self-test mode with a
 * report path and optional agent, or an unknown-agent error. A helper splits a line on blanks and
 * puts a program name first, as argv would have it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app/cli.h"

namespace qv {
namespace {

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out{"quarnvale-desktop"};
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(CommandLine, ModesAndSettings) {
    struct Case {
        const char* args;
        bool self_test;
        const char* report;
        std::optional<Agent> agent;
    };
    // As the cases show, the word after --self-test is the report path whatever it is, even
    // "--agent", and alone it defaults to "self-test.json". The first --agent anywhere wins; it is
    // dropped with no word after it or outside self-test mode. "--self-test=out.json" is not
    // recognised, so desktop mode follows.
    const Case cases[] = {
        {"", false, "", std::nullopt},
        {"--agent cursor", false, "", std::nullopt},
        {"--self-test=out.json", false, "", std::nullopt},
        {"--self-test", true, "self-test.json", std::nullopt},
        {"--self-test out.json --agent claude-code", true, "out.json", Agent::ClaudeCode},
        {"--agent codex --self-test out.json", true, "out.json", Agent::Codex},
        {"--self-test --agent claude-code", true, "--agent", Agent::ClaudeCode},
        {"--self-test out.json --agent", true, "out.json", std::nullopt},
        {"--self-test --self-test", true, "--self-test", std::nullopt},
        {"--self-test r.json --agent vs-code --agent codex", true, "r.json", Agent::VsCode},
        {"x --self-test r.json --self-test other.json", true, "r.json", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        auto mode = parse_command_line(words(c.args));
        if (!c.self_test) {
            EXPECT_TRUE(std::holds_alternative<DesktopMode>(mode));
            continue;
        }
        auto* st = std::get_if<SelfTestMode>(&mode);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->report_path, c.report);
        EXPECT_EQ(st->agent, c.agent);
    }
}

TEST(CommandLine, UnknownAgentIsReportedWithItsId) {
    auto mode = parse_command_line(words("--self-test out.json --agent nobody"));
    auto* unknown = std::get_if<UnknownAgent>(&mode);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->id, "nobody");
    // case and blanks matter
    EXPECT_TRUE(std::holds_alternative<UnknownAgent>(
        parse_command_line({"p", "--self-test", "--agent", "Claude-Code"})));
}

}  // namespace
}  // namespace qv
