// The one error of the agent operations, and the runner of the agents' own tools.
//
// Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct AgentError {
    enum class Kind { NotOnMachine, Message, Failed, Io };
    Kind kind = Kind::Message;
    // NotOnMachine: the program name. Message: the whole text. Failed: "path first-arg".
    // Io: the context.
    std::string first;
    // Failed: the tool's output (stdout then stderr). Io: the system error's text.
    std::string second;

    static AgentError not_on_machine(std::string_view program) {
        return {Kind::NotOnMachine, std::string(program), {}};
    }
    static AgentError message(std::string text) { return {Kind::Message, std::move(text), {}}; }
    static AgentError failed(std::string command, std::string output) {
        return {Kind::Failed, std::move(command), std::move(output)};
    }
    static AgentError io(std::string context, std::string error) {
        return {Kind::Io, std::move(context), std::move(error)};
    }

    // What the agent commands reject with.
    std::string text() const;
};

// Runs `program` (a path found on the search path) with `args`, stdin on the null device, in the
// clean child environment, and waits for it without a time limit (a stop of `st` ends the wait,
// never the tool). Answers stdout followed by stderr (lossy UTF-8) on exit status 0; else Failed
// with that output, or Io when it cannot be started or waited for.
std::expected<std::string, AgentError> run_agent_command(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         std::stop_token st = {});

}  // namespace qv
