// The checks against a fresh sandbox (shell, preview, agent) and the sandbox's lifecycle.
#include <unistd.h>

#include "agents/connect.h"
#include "agents/detect.h"
#include "agents/mcp.h"
#include "agents/text.h"
#include "base/process.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "host/child_env.h"
#include "host/errors.h"
#include "selftest/internal.h"

namespace qv::selftest {

namespace {

// The preview server's command, run through sh -c: it writes a one-line page into a preview
// directory and then execs python3's http.server on port 8080. Exec replaces the shell, so the
// process the agent started is the server itself. The ready wait, the exposure and the fetch below
// all name the same port 8080.
constexpr const char* kPreviewCommand =
    "mkdir -p preview && cd preview && printf 'hello from quarnvale' > index.html && exec python3 "
    "-m http.server 8080";
// The text the fetch loop looks for in the served page. It has to stay equal to what
// kPreviewCommand writes into index.html, or the preview check can never pass.
constexpr std::string_view kPageText = "hello from quarnvale";

// Gives the empty text when value is not an object, lacks the member or holds a non-string.
// Callers then build URLs and headers from that empty text, and the later requests fail with the
// client's own error.
std::string string_member(const Json& value, const char* name) {
    if (value.is_object() && value.contains(name) && value[name].is_string()) {
        return value[name].get<std::string>();
    }
    return {};
}

// Gives null for a missing member, so the state comparison and the report detail need no separate
// absent case.
Json member_or_null(const Json& value, const char* name) {
    if (value.is_object() && value.contains(name)) return value[name];
    return nullptr;
}

// A 2xx body read whole and parsed; the client's text when it broke off or is not JSON.
std::expected<Json, std::string> json_body(const Answer& answer) {
    // An answer carrying an error is turned down even when it has a head, so a body that broke off
    // is never parsed as if it were whole.
    if (answer.error) return std::unexpected(answer.error->text());
    // The lossy decode turns bad bytes into replacement characters instead of failing. The strict
    // parse then rejects anything that is not exact JSON.
    auto parsed = parse_json_strict(utf8_lossy(answer.body));
    if (!parsed) return std::unexpected("error decoding response body: " + parsed.error());
    return std::move(*parsed);
}

}  // namespace

// The process id keeps the name the same throughout one run, so the sandbox's name and the preview
// start's idempotency key match. Two runs in different processes get different names.
std::string run_name() { return "desktop-self-test-" + std::to_string(::getpid()); }

// Asks the server for the sandbox's token, then proves with it that the terminal answers. The
// token reply is returned because check_preview builds its agent address and authorization from
// the same reply.
std::expected<Json, std::string> check_shell(const ServerApi& api, const std::string& sandbox_id,
                                             Json& report, const RunContext& run) {
    const auto start = Clock::now();
    auto token_reply = api_call(api, "POST", "/v1/sandboxes/" + path_segment(sandbox_id) + "/token",
                                std::nullopt, run.st);
    if (!token_reply) return std::unexpected(token_reply.error());
    auto lines = check_terminal(*token_reply, run.timing, run.st);
    if (!lines) return std::unexpected(lines.error());
    record_step(report, "shell", start, Json(*lines));
    // Measured from the run's start, not from this step's, so it also covers starting quarnvale,
    // the doctor, the creation and the wait.
    report["launchToShellMs"] = elapsed_ms(run.run_start);
    return std::move(*token_reply);
}

std::expected<void, std::string> check_preview(const ServerApi& api, Json& report,
                                               const Json& token_reply, const RunContext& run) {
    const auto start = Clock::now();
    // The agent is addressed through the token reply's url and token. A reply without them gives
    // an empty URL or a bare "Bearer " header, and the requests below fail with the client's text.
    SandboxAgent agent{api.client, api.options,
                       without_trailing_slashes(string_member(token_reply, "url")),
                       "Bearer " + string_member(token_reply, "token")};

    HttpRequest start_request = sandbox_request(agent, "POST", "/processes");
    // The key is the run's name, so every start made within one process carries the same key.
    start_request.headers.emplace_back("idempotency-key", run_name());
    Json start_body = Json::object();
    start_body["command"] = Json::array({"sh", "-c", kPreviewCommand});
    set_json_body(start_request, start_body);
    Answer started = send_request(*api.client, std::move(start_request), run.st);
    // A request that was never answered has no head, so its error text is the only thing there is
    // to report.
    if (!started.answered()) return std::unexpected(started.error->text());
    if (!started.ok()) {
        return std::unexpected(
            "starting the preview server: " + status_with_reason(started.head->status) + " " +
            started.body_text());
    }
    auto process = json_body(started);
    if (!process) return std::unexpected(process.error());
    const std::string process_id = string_member(*process, "id");

    // Asks the agent to wait until port 8080 answers HTTP, passing the timeout value 60 along with
    // the request.
    HttpRequest ready_request =
        sandbox_request(agent, "POST", "/processes/" + path_segment(process_id) + "/ready");
    Json ready_body = Json::object();
    ready_body["kind"] = "port";
    ready_body["port"] = 8080;
    ready_body["mode"] = "http";
    ready_body["timeout"] = 60;
    set_json_body(ready_request, ready_body);
    Answer ready = send_request(*api.client, std::move(ready_request), run.st);
    if (!ready.answered()) return std::unexpected(ready.error->text());
    if (!ready.ok()) {
        // On failure the message appends the process's state and output from check_server_process,
        // so an error printed by python3 shows up in the failure.
        const std::string body = ready.body_text();
        return std::unexpected("the preview server never listened: " + body + "; " +
                               check_server_process(agent, process_id, run.st));
    }

    // Exposing the port yields the preview's outside URL. The reply has to carry it as a string,
    // or the check fails and shows the reply's compact JSON.
    HttpRequest expose_request = sandbox_request(agent, "POST", "/ports");
    Json expose_body = Json::object();
    expose_body["port"] = 8080;
    set_json_body(expose_request, expose_body);
    Answer exposed = send_request(*api.client, std::move(expose_request), run.st);
    if (!exposed.answered()) return std::unexpected(exposed.error->text());
    if (!exposed.ok()) {
        return std::unexpected("exposing port 8080: " + status_with_reason(exposed.head->status) +
                               " " + exposed.body_text());
    }
    auto exposure = json_body(exposed);
    if (!exposure) return std::unexpected(exposure.error());
    if (!exposure->is_object() || !exposure->contains("url") || !(*exposure)["url"].is_string()) {
        return std::unexpected("expose answered " + to_compact(*exposure));
    }
    const std::string preview_url = (*exposure)["url"].get<std::string>();

    std::string last_answer;
    bool found = false;
    // Makes up to preview_attempts fetches, 60 by default, with preview_pause, 500 ms, after each
    // miss. That is about 30 s of pauses on top of the fetches themselves; a pause also follows
    // the last miss.
    for (int attempt = 0; attempt < run.timing.preview_attempts && !found; ++attempt) {
        HttpRequest fetch;
        fetch.url = preview_url;
        // The fetch reuses the API's options but sends no authorization header, so the check
        // passes only when the exposed URL serves the page without credentials.
        fetch.options = api.options;
        Answer page = send_request(*api.client, std::move(fetch), run.st);
        if (!page.answered()) {
            last_answer = page.error->text();
        } else {
            const std::string text = page.body_text();
            // A hit needs both a 2xx status and the page text. A body that broke off reads as
            // empty text from body_text, so it never counts.
            found = page.ok() && text.find(kPageText) != std::string::npos;
            // Only the latest answer is kept, cut to 500 characters, for the failure message.
            last_answer = status_with_reason(page.head->status) + " " + first_chars(text, 500);
        }
        // When sleep_for returns false, the attempts end at once, and the last answer is kept for
        // the message.
        if (!found && !sleep_for(run.st, run.timing.preview_pause)) break;
    }
    if (!found) {
        return std::unexpected("the preview at " + preview_url +
                               " never served the page; it last answered " + last_answer + "; " +
                               check_server_process(agent, process_id, run.st));
    }
    Json detail = Json::object();
    detail["url"] = preview_url;
    record_step(report, "preview", start, std::move(detail));
    return {};
}

// Walks the output line by line. A line ending in "\r\n" loses its "\r"; a last line without "\n"
// keeps its end as it is. Example: "x\nquarnvale: ok\r\n" gives "quarnvale: ok".
std::string find_server_line(std::string_view out) {
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        std::string_view line =
            out.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("quarnvale:")) return std::string(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {};
}

std::expected<void, std::string> check_agent(Json& report, const RunContext& run) {
    // When no agent was chosen, the step is skipped and counts as a success.
    if (!run.agent) return {};
    const Agent agent = *run.agent;
    const auto start = Clock::now();
    const McpServer server = mcp_server_for(run.layer);
    // Cursor's link is built but never opened: the self-test has no URL opener.
    if (auto connected = connect_agent(agent, server, run.st); !connected) {
        return std::unexpected(connected.error().text());
    }
    // After connecting, the detected state has to read Connected. Any other state fails with its
    // debug name.
    const AgentState state = detect_agent(agent);
    const std::string name(agent_info(agent).name);
    if (state != AgentState::Connected) {
        return std::unexpected(name + " reads " + std::string(state_debug_name(state)) +
                               " after connecting");
    }
    Json detail = Json::object();
    detail["agent"] = name;
    detail["server"] = mcp_server_to_json(server);
    record_step(report, "agent connected", start, std::move(detail));
    // Only Claude Code gets the second check, which asks its own CLI whether it reaches the
    // server.
    if (agent != Agent::ClaudeCode) return {};

    const auto list_start = Clock::now();
    auto claude = find_on_path("claude");
    if (!claude) return std::unexpected(std::string("claude is not on PATH"));
    Command cmd(claude->string());
    cmd.arg("mcp").arg("list");
    // Null input means any read of standard input ends at once. The environment goes through
    // sanitize_child_env before the process starts.
    cmd.in = Stdio::null();
    sanitize_child_env(cmd);
    // Bounded by agent_list_limit, 180 s by default, which is the three minutes that the time-out
    // message below names.
    auto ran = run_capture(cmd, run.st, CaptureOptions{run.timing.agent_list_limit});
    if (!ran) {
        if (ran.error() == ProcessErrc::TimedOut) {
            return std::unexpected(std::string("claude mcp list took over 3 minutes"));
        }
        return std::unexpected(agents::error_text(ran.error()));
    }
    const std::string out = utf8_lossy(ran->out);
    const std::string line = find_server_line(out);
    // The server's line has to mention Connected. A missing line is the empty text and fails too,
    // with the whole output and error text in the message.
    if (line.find("Connected") == std::string::npos) {
        return std::unexpected("claude mcp list: " + out + utf8_lossy(ran->err));
    }
    record_step(report, "agent reaches quarnvale", list_start, Json(line));
    return {};
}

// The order matters: the shell's token reply feeds the preview, and the agent check runs only
// after both pass. The first failure ends the chain.
std::expected<void, std::string> self_test_sandbox_checks(const ServerApi& api,
                                                          const std::string& sandbox_id,
                                                          Json& report, const RunContext& run) {
    auto token_reply = check_shell(api, sandbox_id, report, run);
    if (!token_reply) return std::unexpected(token_reply.error());
    if (auto preview = check_preview(api, report, *token_reply, run); !preview) return preview;
    return check_agent(report, run);
}

std::expected<void, std::string> sandbox_stages(const ServerApi& api, Json& report,
                                                const RunContext& run) {
    const auto create_start = Clock::now();
    Json create_body = Json::object();
    create_body["name"] = run_name();
    auto created = api_call(api, "POST", "/v1/sandboxes", create_body, run.st);
    if (!created) return std::unexpected(created.error());
    // A creation reply without a string id cannot be polled or deleted, so it fails here, showing
    // the reply.
    if (!created->is_object() || !created->contains("id") || !(*created)["id"].is_string()) {
        return std::unexpected("create answered " + to_compact(*created));
    }
    const std::string id = (*created)["id"].get<std::string>();
    const std::string path = "/v1/sandboxes/" + path_segment(id);

    // The creation reply is the first state looked at, so a sandbox that is already running skips
    // polling entirely.
    Json current = std::move(*created);
    const auto wait_start = Clock::now();
    // On each turn the loop leaves on running; leaves without error once sandbox_wait, 300 s by
    // default, has passed; fails on failed; and otherwise sleeps sandbox_poll, 250 ms, and fetches
    // the sandbox again. Because the time check comes before the failed check, a wait that has run
    // out leaves whatever the state.
    for (;;) {
        const Json state = member_or_null(current, "state");
        if (state == "running") break;
        if (Clock::now() - wait_start >= run.timing.sandbox_wait) break;
        if (state == "failed") return std::unexpected("the sandbox failed: " + to_compact(current));
        sleep_for(run.st, run.timing.sandbox_poll);
        auto polled = api_call(api, "GET", path, std::nullopt, run.st);
        if (!polled) return std::unexpected(polled.error());
        current = std::move(*polled);
    }
    Json detail = Json::object();
    detail["id"] = id;
    // The recorded state is the last one read, so after a wait that ran out it can be something
    // other than running.
    detail["state"] = member_or_null(current, "state");
    detail["isolation"] = member_or_null(current, "isolation");
    record_step(report, "sandbox created", create_start, std::move(detail));

    // The checks' result is held while the sandbox is deleted, so deletion is attempted whether or
    // not the checks passed.
    auto checks = self_test_sandbox_checks(api, id, report, run);
    const auto delete_start = Clock::now();
    auto deleted = api_call(api, "DELETE", path, std::nullopt, run.st);
    // A failed check is returned before a failed deletion. The deletion's error shows only when
    // every check passed.
    if (!checks) return checks;
    if (!deleted) return std::unexpected(deleted.error());
    record_step(report, "sandbox deleted", delete_start, nullptr);
    return {};
}

}  // namespace qv::selftest
