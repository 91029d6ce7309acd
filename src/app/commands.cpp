#include "app/commands.h"

#include "agents/connect.h"
#include "host/child_env.h"
#include "api/proxy.h"
#include "app/preview.h"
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


void cmd_api_abort(App& app, CommandCall& call) {
    auto id = call.u64_arg("id");
    if (!id) return;
    api_abort(app, *id);
    call.resolve(Json());
}

void cmd_api_fetch(App& app, CommandCall& call, std::stop_token) {
    Json& args = call.args();
    if (!args.is_object() || !args.contains("request")) {
        call.reject(
            "invalid args `request` for command `api_fetch`: command api_fetch missing required "
            "key request");
        return;
    }
    // Taken out of the arguments: the body is read and decoded where it stands, never copied.
    auto request = read_api_request(std::move(args["request"]));
    if (!request) {
        call.reject("invalid args `request` for command `api_fetch`: " + request.error());
        return;
    }
    auto channel = call.channel_arg("onEvent");
    if (!channel) return;
    // The stream runs on the HTTP reactor; the call is answered from there when it ends.
    api_fetch(app, std::move(*request), std::move(*channel),
              [call](std::optional<std::string> rejection) mutable {
                  if (rejection) call.reject(*rejection);
                  else call.resolve(Json());
              });
}

void cmd_open_preview(App& app, CommandCall& call, std::stop_token) {
    auto url = call.string_arg("url");
    if (!url) return;
    auto title = call.string_arg("title");
    if (!title) return;
    auto opened = open_preview(app, *url, *title);
    if (opened) call.resolve(Json());
    else call.reject(opened.error());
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
    auto opener = [st, dir = app.data_dir](const std::string& url) {
        return open_url_with_system_opener(url, dir, st);
    };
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
    {"open_preview", nullptr, cmd_open_preview},
    {"api_fetch", nullptr, cmd_api_fetch},
    {"api_abort", cmd_api_abort, nullptr},
};

}  // namespace

Json host_info(const App& app) {
    // Members in no fixed order: the page looks them up by key. `dataDir` lets a failed start
    // tell the user where the server's log is.
    return Json{{"os", "linux"},
                {"arch", std::string(build_arch())},
                {"layer", std::string(app.host_layer.name())},
                {"quarnvale", pins().quarnvale.version},
                {"app", kAppVersion},
                {"dataDir", app.data_dir.string()}};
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
