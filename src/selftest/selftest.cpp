// The run of `--self-test`: the windowless start, the doctor, the sandbox and its checks, the
// report.
#include "selftest/selftest.h"

#include "host/doctor.h"
#include "host/start.h"
#include "host/wsl.h"
#include "selftest/internal.h"

namespace qv {

namespace {

using selftest::Clock;

// The steps run in order: start the host and record it, build the API access from the connection
// it returns, run the doctor, then the sandbox stages. The first failure returns its text and
// skips the rest.
std::expected<void, std::string> self_test_steps(const SelfTestOptions& o, const Pins& pins,
                                                 std::shared_ptr<HttpClient> http, Json& report,
                                                 Clock::time_point run_start) {
    // A default-constructed stop_token has no stop state, so stop_requested is always false, and
    // every wait ends only by its own limit.
    const std::stop_token st;  // the run is never cancelled from inside the program
    const auto start = Clock::now();
    const auto log_path = o.data_dir / kLogFileName;
    auto started = start_host(HostEnv{o.layer, &pins, o.timing.host}, log_path,
                              selftest::print_self_test_progress, st);
    if (!started) return std::unexpected(started.error().text());
    Json running = Json::object();
    running["installedNow"] = started->installed_now;
    // True when start_host handed back a running handle, which is the one stopped at the end of a
    // successful run.
    running["supervised"] = started->running != nullptr;
    running["url"] = started->connection.url;
    selftest::record_step(report, "quarnvale running", start, std::move(running));

    const auto api = selftest::server_api(started->connection.url, started->connection.key, http,
                                          o.timing.request_timeout);

    const auto doctor_start = Clock::now();
    auto doctor = host_doctor(o.layer, pins, st, o.timing.host.short_command_limit);
    if (!doctor) return std::unexpected(doctor.error().text());
    // Only the doctor's tiers go into the report when the answer has them; otherwise the whole
    // answer does.
    Json detail = doctor->is_object() && doctor->contains("tiers") ? (*doctor)["tiers"] : *doctor;
    selftest::record_step(report, "doctor", doctor_start, std::move(detail));

    const selftest::RunContext run{o.layer, o.agent, o.timing, run_start, st};
    if (auto stages = selftest::sandbox_stages(api, report, run); !stages) return stages;

    // Only a successful run stops the server it started; after a failure it stays up for a look.
    if (started->running) started->running->stop();
    return {};
}

}  // namespace

std::expected<void, std::string> run_self_test(const SelfTestOptions& o) {
    // Options without pins fall back to pins().
    const Pins& pin_set = o.pins ? *o.pins : pins();
    Json report = selftest::new_report(o.layer);
    const auto run_start = Clock::now();

    std::expected<void, std::string> outcome;
    // A failure to create the HTTP client still produces a report, with ok false and the error.
    if (auto http = HttpClient::create()) {
        outcome = self_test_steps(o, pin_set, *http, report, run_start);
    } else {
        outcome = std::unexpected("the HTTP client: " + http.error());
    }

    // The report is filled in and written on success and failure alike, once the outcome is known.
    report["ok"] = outcome.has_value();
    report["totalMs"] = selftest::elapsed_ms(run_start);
    if (!outcome) report["error"] = outcome.error();
    selftest::write_report(o.report_path, selftest::report_text(report));

    // Under WSL the distribution is terminated after every run, and the result of that call is
    // ignored.
    if (o.layer.kind == Layer::Kind::Wsl) {
        (void)wsl::wsl_run("stopping the distribution", {"--terminate", wsl::kDistribution}, {});
    }
    return outcome;
}

std::expected<void, std::string> run_self_test(const Layer& layer,
                                               const std::filesystem::path& data_dir,
                                               const std::string& report_path,
                                               std::optional<Agent> agent) {
    // Fills in null pins and the default timing.
    return run_self_test(SelfTestOptions{layer, data_dir, report_path, agent, nullptr, {}});
}

}  // namespace qv
