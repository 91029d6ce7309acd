#include "app/commands.h"

#include "agents/connect.h"
#include "base/runtime.h"
#include "host/host_commands.h"
#include "host/pins.h"

#include <memory>
#include <string_view>

namespace qv {

namespace {

// Moves the call into a task on the runtime; the handler returns at once.
void run_as_task(App& app, CommandCall&& call, void (*body)(App&, CommandCall&, std::stop_token)) {
    auto owned = std::make_shared<CommandCall>(std::move(call));
    spawn([&app, owned, body](std::stop_token st) { body(app, *owned, st); });
}

void not_available(App&, CommandCall& call, std::stop_token) {
    call.reject(call.name() + " is not available yet");
}

void cmd_api_abort(App& app, CommandCall& call) {
    auto id = call.u64_arg("id");
    if (!id) return;
    TaskHandle task;
    {
        std::lock_guard lk(app.inflight_mutex);
        auto it = app.inflight.find(*id);
        if (it != app.inflight.end()) {
            task = std::move(it->second);
            app.inflight.erase(it);
        }
    }
    task.abort();
    call.resolve(Json());
}

void cmd_mcp_server(App& app, CommandCall& call) {
    call.resolve_json(mcp_server_command(app.host_layer));
}

void cmd_agents_list(App&, CommandCall& call, std::stop_token) {
    // Detection blocks on files and, once, on the login shell: it gets a thread of its own.
    auto answer = std::make_shared<std::string>("[]");
    spawn([answer](std::stop_token) { *answer = agents_list_command(); }).join();
    call.resolve_json(*answer);
}

void cmd_agent_connect(App& app, CommandCall& call, std::stop_token st) {
    auto id = call.string_arg("id");
    if (!id) return;
    auto opener = [st](const std::string& url) { return open_url_with_desktop(url, st); };
    auto answer = agent_connect_command(app.host_layer, *id, opener, st);
    if (answer) call.resolve_json(*answer);
    else call.reject(answer.error());
}

void cmd_agent_disconnect(App&, CommandCall& call, std::stop_token st) {
    auto id = call.string_arg("id");
    if (!id) return;
    auto answer = agent_disconnect_command(*id, st);
    if (answer) call.resolve_json(*answer);
    else call.reject(answer.error());
}

struct Route {
    std::string_view name;
    // exactly one of the two is set
    void (*inline_body)(App&, CommandCall&);
    void (*task_body)(App&, CommandCall&, std::stop_token);
};

const Route kRoutes[] = {
    {"host_info", [](App& app, CommandCall& call) { call.resolve(host_info(app)); }, nullptr},
    {"host_start", nullptr, cmd_host_start},
    {"host_doctor", nullptr, cmd_host_doctor},
    {"mcp_server", cmd_mcp_server, nullptr},
    {"agents_list", nullptr, cmd_agents_list},
    {"agent_connect", nullptr, cmd_agent_connect},
    {"agent_disconnect", nullptr, cmd_agent_disconnect},
    {"open_preview", nullptr, not_available},
    {"api_fetch", nullptr, not_available},
    {"api_abort", cmd_api_abort, nullptr},
};

}  // namespace

Json host_info(const App& app) {
    // Members in no fixed order: the page looks them up by key.
    return Json{{"os", "linux"},
                {"arch", std::string(build_arch())},
                {"layer", std::string(app.host_layer.name())},
                {"quarnvale", pins().quarnvale.version},
                {"app", kAppVersion}};
}

bool host_commands_dispatch(App& app, CommandCall&& call) {
    for (const Route& route : kRoutes) {
        if (route.name != call.name()) continue;
        if (route.inline_body) {
            route.inline_body(app, call);
        } else {
            run_as_task(app, std::move(call), route.task_body);
        }
        return true;
    }
    return false;
}

}  // namespace qv
