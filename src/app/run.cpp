#include "app/run.h"

#include "app/commands.h"
#include "host/child_env.h"
#include "host/shutdown.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace qv {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    WebAssetTable assets;
    std::optional<AppContext> result;
};

// Builds the configuration context on a thread of its own with an 8 MiB stack, whatever the main
// thread's stack is, and waits for it.
AppContext build_context_on_big_stack(const WebAssetTable& assets) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    ContextJob job{assets, std::nullopt};
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<ContextJob*>(arg);
            pthread_setname_np(pthread_self(), "qv-context");
            try {
                j->result = build_generated_context(j->assets);
            } catch (...) {
                j->result.reset();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal_stop("unable to create thread with 8MiB stack", std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fputs("the generated configuration context failed while it was created\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.result);
}

}  // namespace

void fatal_stop(std::string_view message, std::string_view error) {
    std::string line(message);
    if (!error.empty()) {
        line += ": ";
        line += error;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
}

void on_run_event(App& app, RunEvent event) {
    if (event != RunEvent::Exit) return;
    // Also a server whose start is still waiting for it: it is in `app` from its launch on.
    auto taken = take_running_host_for_exit(app);
    // Blocks the main thread until the server is down; there is no time limit.
    spawn([&app, taken](std::stop_token) { shutdown_host(app, taken); }).join();
}

void run() {
    // Every helper program gets the login shell's search path, and running that shell takes tens
    // of milliseconds: it is worked out while the window and its page come up, not when the
    // page's first command needs it.
    std::thread([] { login_shell_path(); }).detach();
    const auto data_dir = app_data_dir();
    auto http = HttpClient::create();
    if (!http) fatal_stop("HTTP client", http.error());

    // Lives until the process ends; commands borrow it.
    App* app = new App{};
    app->host_layer = build_layer(data_dir);
    app->data_dir = data_dir;
    app->http = std::move(*http);

    AppContext ctx = build_context_on_big_stack(embedded_web_assets());
    // One opener for links the page opens and for install links the application opens itself.
    set_url_opener(
        [data_dir](const std::string& url) { return open_url_with_system_opener(url, data_dir); });
    auto handler = [app](CommandCall&& call) { return host_commands_dispatch(*app, std::move(call)); };
    auto result = run_application(std::move(ctx), handler,
                                  [app](RunEvent event) { on_run_event(*app, event); });
    if (!result) fatal_stop("Quarnvale Desktop starts", result.error());
    std::fflush(nullptr);
    // Workers may still be running command tasks; nothing of them needs to finish.
    std::_Exit(0);
}

}  // namespace qv
