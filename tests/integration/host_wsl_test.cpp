/*
 * Drives the WSL layer against fake wsl.exe and powershell programs placed under a temporary
 * SystemRoot, then compares the command lines the fakes append to the call log and the progress
 * messages with what each case expects. The fixture builds on LayerTest: its loopback server
 * serves a pretend image pinned for both processors. Environment switches read by the fakes pick
 * listings and exit statuses per case; SetUp clears them and EnvGuard puts them back. Other cases
 * call helpers of the layer directly: listing matching, output cleaning, the wsl.exe path, guest
 * commands and shutdown.
 */
#include <gtest/gtest.h>

#include "host/guest.h"
#include "host/shutdown.h"
#include "host/wsl.h"
#include "host_support.h"

namespace qv {
namespace {

using namespace testing_host;

// powershell.exe is looked up in the clean child PATH, which is computed once per process from
// our PATH: the fake's folder must be on it before the first child starts. It holds nothing else.
const bool kPowershellOnPath = [] {
    // The folder goes after our own PATH entries, so it is reached only for names not found
    // earlier; with PATH unset it becomes the whole PATH.
    const char* path = std::getenv("PATH");
    std::string dir = std::string(QV_SOURCE_DIR) + "/tests/fakes/host-wsl/bin";
    ::setenv("PATH", ((path ? std::string(path) + ":" : std::string()) + dir).c_str(), 1);
    return true;
}();

const std::string kImage = "pretend this is an Ubuntu WSL image";

// Text as the Windows tool prints it without WSL_UTF8: every character followed by a NUL.
std::string interleaved(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        // Appends the two characters backslash and zero, not a NUL byte: "ab" becomes the
        // six-character text a\0b\0. That text can travel as an environment value, which cannot
        // hold a NUL byte.
        out += "\\0";
    }
    return out;
}

struct HostWsl : LayerTest {
    TempDir root;

    void SetUp() override {
        ASSERT_TRUE(kPowershellOnPath);
        LayerTest::SetUp();
        if (HasFatalFailure()) return;
        // The fakes append each command line they receive here, and calls() reads it back whole
        // for comparison.
        log = root / "calls.log";
        write_file(root / "System32/wsl.exe",
                   read_file(source_dir() / "tests/fakes/host-wsl/wsl.exe"), true);
        // wsl_exe_path builds on SystemRoot, so the fake copied into root/System32 is the one run.
        env.set("SystemRoot", root.path.string());
        env.set("QV_FAKE_LOG", log.string());
        // Clears switches that a surrounding shell or an earlier case may have set, so each case
        // starts from the fakes' defaults; EnvGuard restores them afterwards.
        for (auto v : {"QV_FAKE_LIST", "QV_FAKE_LIST_EXIT", "QV_FAKE_IMPORT_EXIT",
                       "QV_FAKE_SETUP_EXIT", "QV_FAKE_TERMINATE_EXIT", "QV_FAKE_PS_EXIT"})
            env.unset(v);
        const Pinned image = serve("ubuntu.wsl", kImage);
        // Both processors get the same pin, so the cases pass on either kind of host.
        pins.wsl.x86_64 = image;
        pins.wsl.aarch64 = image;
    }
    // Writes `times` into a file named after the log. In the cases, 1 makes the first --status
    // fail and the elevated install follow; 2 keeps WSL off even after that install.
    void status_fails(int times) {
        write_file(log.string() + ".statusfail", std::to_string(times));
    }
    std::expected<void, CommandError> ensure() {
        // data.path receives both the downloaded image and the distribution's wsl folder.
        return wsl::wsl_ensure_distribution(pins, data.path, sink, {});
    }
    std::vector<std::string> details() {
        std::vector<std::string> out;
        // Only step and detail are compared, one string per progress message, in arrival order.
        for (const auto& m : messages) out.push_back(m.step + ": " + m.detail);
        return out;
    }
};

const std::string kTurningOn =
    "wsl: Turning on Windows Subsystem for Linux. Windows asks an administrator to approve this "
    "once.";

TEST_F(HostWsl, ExistingDistributionIsUsedAsItIs) {
    // A padded, CRLF-ended, escaped listing: " Quarnvale " still counts as the distribution, so no
    // import, setup or progress message follows.
    env.set("QV_FAKE_LIST", interleaved("Ubuntu\r\n  Quarnvale \r\n"));
    ASSERT_TRUE(ensure());
    EXPECT_EQ(calls(), "wsl WSL_UTF8=1 --status\nwsl WSL_UTF8=1 --list --quiet\n");
    EXPECT_TRUE(messages.empty());
}

TEST_F(HostWsl, ListMatching) {
    struct Case {
        const char* listing;
        bool found;
    } cases[] = {
        {"Quarnvale", true},    {"Ubuntu\r\nQuarnvale\r\n", true}, {" \tQuarnvale  \n", true},
        {"quarnvale\n", false}, {"Quarnvale-old\n", false},        {"", false},
    };
    // Lines are trimmed of spaces, tabs and CR, and the name must match whole and in the same
    // case; an empty listing finds nothing.
    for (const auto& c : cases) EXPECT_EQ(wsl::lists_distribution(c.listing), c.found) << c.listing;
}

TEST_F(HostWsl, FirstRunMakesTheDistribution) {
    // The first --status fails, and the second one, after the elevated install, succeeds.
    status_fails(1);
    env.set("QV_FAKE_PS_EXIT", "1");  // its status is not looked at
    // Neither line is exactly Quarnvale, so the import runs.
    env.set("QV_FAKE_LIST", "quarnvale\nQuarnvale-old\n");
    ASSERT_TRUE(ensure());
    const auto image = data / "ubuntu.wsl";
    EXPECT_EQ(calls(),
              "wsl WSL_UTF8=1 --status\n"
              "powershell -NoProfile -Command Start-Process -FilePath wsl.exe -ArgumentList "
              "'--install','--no-distribution' -Verb RunAs -Wait\n"
              "wsl WSL_UTF8=1 --status\n"
              "wsl WSL_UTF8=1 --list --quiet\n"
              "wsl WSL_UTF8=1 --import Quarnvale " +
                  (data / "wsl").string() + " " + image.string() +
                  " --version 2\n"
                  "wsl WSL_UTF8=1 -d Quarnvale -u root -e sh -c set -eu; id -u quarnvale "
                  ">/dev/null 2>&1 || "
                  "useradd --create-home --shell /bin/bash quarnvale; printf "
                  "'[boot]\\nsystemd=false\\n[user]\\n"
                  "default=quarnvale\\n[interop]\\nappendWindowsPath=false\\n' > /etc/wsl.conf\n"
                  "wsl WSL_UTF8=1 --terminate Quarnvale\n");
    EXPECT_EQ(details(),
              (std::vector<std::string>{kTurningOn, "wsl: Making the Quarnvale WSL distribution"}));
    EXPECT_TRUE(fs::is_directory(data / "wsl"));
    EXPECT_FALSE(fs::exists(image));  // deleted once the distribution is made
    // Pins the length of the wsl.conf text that the setup command writes.
    EXPECT_EQ(wsl::kWslConf.size(), 80u);
}

TEST_F(HostWsl, WslThatStaysOff) {
    // Both --status calls fail, so the run stops after the install attempt with just the one
    // progress message.
    status_fails(2);
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().text(),
        "Windows Subsystem for Linux is not on yet. If Windows asked to restart, restart and open "
        "Quarnvale again.");
    EXPECT_EQ(details(), std::vector<std::string>{kTurningOn});
}

TEST_F(HostWsl, ImageOnDiskIsNotFetchedAgainAndSetupFailureKeepsIt) {
    write_file(data / "ubuntu.wsl", kImage);
    // Any download from this URL would fail, so reaching setup shows the image already on disk was
    // used.
    pins.wsl.x86_64->url = pins.wsl.aarch64->url = "http://127.0.0.1:1/never";
    env.set("QV_FAKE_LIST_EXIT", "1");  // a failing listing counts as empty
    env.set("QV_FAKE_SETUP_EXIT", "1");
    auto r = ensure();
    ASSERT_FALSE(r);
    // The error carries standard output, then standard error, of the setup. With setup failed, no
    // --terminate is sent and the image stays on disk.
    EXPECT_EQ(r.error().text(),
              "setting up the distribution failed (exit status: 1): setup out\nsetup err\n");
    EXPECT_EQ(details(), std::vector<std::string>{"wsl: Making the Quarnvale WSL distribution"});
    EXPECT_TRUE(fs::exists(data / "ubuntu.wsl"));
    EXPECT_EQ(calls().find("--terminate"), std::string::npos);
}

TEST_F(HostWsl, MissingPinAndFailedImport) {
    env.set("QV_FAKE_LIST", "");
    Pins none = pins;
    // With no pin the error comes before any download; the second half uses the fixture's pins
    // again.
    none.wsl = {};
    auto r = wsl::wsl_ensure_distribution(none, data.path, sink, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no WSL image is pinned for this processor");

    env.set("QV_FAKE_IMPORT_EXIT", "5");
    r = ensure();
    ASSERT_FALSE(r);
    // Empty import output leaves the text ending at the colon.
    EXPECT_EQ(r.error().text(), "importing the distribution failed (exit status: 5): ");
    EXPECT_TRUE(fs::exists(data / "ubuntu.wsl"));  // downloaded, kept for the next attempt
}

TEST_F(HostWsl, RunOutputLosesNulsAndKeepsEverythingOnFailure) {
    // Successful output loses its NUL bytes: Q, u, a with NULs between gives "Qua".
    CapturedOutput ok{ExitStatus{0}, std::string("Q\0u\0a\0", 6), ""};
    EXPECT_EQ(*wsl::wsl_result("x", ok), "Qua");
    // 1 << 8 is a raw wait status with the exit code in its second byte, reported as exit status
    // 1. On failure NULs still go, but surrounding spaces and newlines stay, stdout before stderr.
    CapturedOutput bad{ExitStatus{1 << 8}, std::string("  o\0ut\n", 7), std::string("e\0rr  ", 6)};
    EXPECT_EQ(wsl::wsl_result("listing WSL distributions", bad).error().text(),
              "listing WSL distributions failed (exit status: 1):   out\nerr  ");
}

TEST_F(HostWsl, PathsAndGuestCommands) {
    EXPECT_EQ(wsl::wsl_exe_path(), root.path / "System32/wsl.exe");
    env.unset("SystemRoot");
    // Without SystemRoot the default Windows folder is joined with a forward slash, exactly as
    // shown.
    EXPECT_EQ(wsl::wsl_exe_path().string(), "C:\\Windows/System32/wsl.exe");
    // Restored so that the guest command below runs the fake.
    env.set("SystemRoot", root.path.string());

    // The guest command runs as the quarnvale user, from its home, through sh -c.
    auto out = run_guest_command(Layer{Layer::Kind::Wsl, data.path}, pins, "checking quarnvale",
                                 "echo in the distribution", {});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "in the distribution\n");
    EXPECT_EQ(
        calls(),
        "wsl WSL_UTF8=1 -d Quarnvale -u quarnvale --cd ~ -e sh -c echo in the distribution\n");
}

TEST_F(HostWsl, ShutdownTerminatesTheDistributionEvenWithoutAServer) {
    env.set("QV_FAKE_TERMINATE_EXIT", "1");  // a failure shows nothing
    // A null server still leads to --terminate; QV_FAKE_TERMINATE_EXIT makes it fail, and nothing
    // is reported.
    shutdown_host(Layer{Layer::Kind::Wsl, data.path}, nullptr);
    EXPECT_EQ(calls(), "wsl WSL_UTF8=1 --terminate Quarnvale\n");
}

}  // namespace
}  // namespace qv
