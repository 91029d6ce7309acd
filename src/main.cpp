// quarnvale-desktop: the desktop application, or with --self-test the windowless end-to-end check.
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/cli.h"
#include "app/run.h"
#include "base/descriptors.h"
#include "selftest/selftest.h"

int main(int argc, char** argv) {
    // Before any thread or file exists. A standard stream we were started without becomes the
    // null device, or the first socket we open would take its number and get console lines.
    qv::reserve_standard_streams();

    // A console nobody reads any more (`--self-test ... 2>&1 | head -1`) must not end the run: a
    // write to it fails and is skipped. Set before any thread exists, so every thread has it;
    // children get the default back from the process launcher.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (!g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr)) {
            gchar* shown = g_utf8_make_valid(arg.data(), static_cast<gssize>(arg.size()));
            std::string text =
                "argument " + std::to_string(i) + " is not valid unicode: \"" + shown + "\"";
            g_free(shown);
            qv::fatal_stop(text);
        }
        args.push_back(std::move(arg));
    }

    auto mode = qv::parse_command_line(args);
    if (std::holds_alternative<qv::DesktopMode>(mode)) qv::run();
    if (auto* unknown = std::get_if<qv::UnknownAgent>(&mode)) {
        qv::fatal_stop("unknown agent " + unknown->id);
    }
    const auto& self_test = std::get<qv::SelfTestMode>(mode);
    const auto data_dir = qv::app_data_dir();
    if (auto made = qv::ensure_private_dir(data_dir); !made) {
        qv::fatal_stop("the app's data directory", made.error().message());
    }
    auto outcome = qv::run_self_test(qv::build_layer(data_dir), data_dir, self_test.report_path,
                                     self_test.agent);
    std::fflush(nullptr);
    _exit(outcome ? 0 : 1);
}
