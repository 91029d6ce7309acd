/*
 * Renders an AgentError as one sentence by its kind, and runs an agent's own tool to completion,
 * turning its exit into either the captured output or an AgentError.
 */
#include "agents/runner.h"

#include <limits>

#include "agents/text.h"
#include "base/process.h"
#include "base/utf8.h"
#include "host/child_env.h"

namespace qv {

std::string AgentError::text() const {
    switch (kind) {
        case Kind::NotOnMachine:
            return first + " is not on this machine";
        case Kind::Message:
            return first;
        case Kind::Failed:
            return first + " failed: " + second;
        case Kind::Io:
            return first + ": " + second;
    }
    // Reached only for a kind value outside the enumerators.
    return first;
}

std::expected<std::string, AgentError> run_agent_command(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         std::stop_token st) {
    const std::string program_text = agents::path_text(program);
    Command cmd(program.native());
    cmd.args = args;
    cmd.in = Stdio::null();
    sanitize_child_env(cmd);
    // The tools' output is shown whole, so nothing is cut off.
    CaptureOptions options;
    options.max_bytes = std::numeric_limits<size_t>::max();
    auto run = run_capture(std::move(cmd), std::move(st), options);
    // Failing to start or wait for the tool is Io, not Failed.
    if (!run) return std::unexpected(AgentError::io(program_text, agents::error_text(run.error())));
    // Each stream is made valid separately, so a sequence cut at the end of stdout is not joined
    // with the start of stderr.
    std::string output = utf8_lossy(run->out) + utf8_lossy(run->err);
    if (run->status.success()) return output;
    // Only the program and its first argument name the failure, e.g. "/usr/bin/tool mcp".
    std::string command = program_text + " " + (args.empty() ? std::string() : args.front());
    return std::unexpected(AgentError::failed(std::move(command), std::move(output)));
}

}  // namespace qv
