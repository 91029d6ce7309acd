/*
 * Integration tests for the Lima layer: lima::lima_ensure_vm installing Lima from a pinned
 * archive, picking between starting and creating the quarnvale instance from the `limactl list`
 * status, and reporting failures; they also cover the instance template text and guest commands
 * run through `limactl shell`. The fixture points HOME at a temporary directory and puts the fake
 * `tar` and `limactl` first on PATH. Their behaviour is steered by the QV_FAKE_* variables, and
 * each test compares calls() against the exact command lines expected from them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host/guest.h"
#include "host/lima.h"
#include "host_support.h"

namespace qv {
namespace {

using namespace testing_host;

// The archive body is served under a pin in SetUp, and tests write it to disk to stand for a
// download whose digest matches.
const std::string kArchive = "pretend this is a Lima release archive";

struct HostLima : LayerTest {
    TempDir home;

    void SetUp() override {
        LayerTest::SetUp();
        if (HasFatalFailure()) return;
        log = home / "calls.log";
        env.set("HOME", home.path.string());
        env.set("QV_FAKE_LOG", log.string());
        env.set("PATH",
                (source_dir() / "tests/fakes/host-lima").string() + ":" + std::getenv("PATH"));
        // Clearing every fake knob keeps variables from the outer environment, or from a case set
        // earlier, from changing what the fakes report.
        for (auto v : {"QV_FAKE_STATUS", "QV_FAKE_LIST_EXIT", "QV_FAKE_START_EXIT",
                       "QV_FAKE_START_ERR", "QV_FAKE_TAR_EXIT"})
            env.unset(v);
        pins.lima.version = "2.3.0";
        // Both Darwin pins share one served release, so the tests pass whichever architecture the
        // build targets.
        const Pinned release = serve("lima.tar.gz", kArchive);
        pins.lima.darwin_x86_64 = release;
        pins.lima.darwin_aarch64 = release;
        // Distinct fill characters let TemplateText check that the aarch64 image and its digest
        // are the ones chosen.
        pins.guest.x86_64 = Pinned{"https://images.example/noble-amd64.img", std::string(64, 'c')};
        pins.guest.aarch64 = Pinned{"https://images.example/noble-arm64.img", std::string(64, 'd')};
    }
    std::expected<void, CommandError> ensure() {
        return lima::lima_ensure_vm(pins, data.path, sink, {});
    }
    // Putting the fake limactl where limactl_path expects it makes ensure() treat Lima as
    // installed, so no tar call is logged.
    void install_limactl() {
        auto target = lima::limactl_path(pins, data.path);
        fs::create_directories(target.parent_path());
        fs::copy_file(source_dir() / "tests/fakes/host-lima/limactl", target);
    }
    std::string lima_home() { return (home.path / ".quarnvale-lima").string(); }
};

// List exit 1 means no instance exists. The archive is unpacked into lima-2.3.partial and lands in
// lima-2.3.0, with the archive and the partial directory gone afterwards. A new Lima home gets
// mode 0700, and the template is both written to data and passed to `start --name`.
TEST_F(HostLima, FirstRunInstallsLimaAndMakesTheInstance) {
    env.set("QV_FAKE_LIST_EXIT", "1");
    ASSERT_TRUE(ensure());
    const auto archive = data / "lima-2.3.0.tar.gz";
    const auto tmpl = data / "quarnvale.yaml";
    EXPECT_EQ(calls(),
              "tar -xzf " + archive.string() + " -C " + (data / "lima-2.3.partial").string() +
                  " []\n" + "limactl LIMA_HOME=" + lima_home() +
                  " list --format {{.Status}} quarnvale\n" + "limactl LIMA_HOME=" + lima_home() +
                  " start --tty=false --name=quarnvale " + tmpl.string() + "\n");
    EXPECT_TRUE(fs::exists(data / "lima-2.3.0/bin/limactl"));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(data / "lima-2.3.partial"));
    struct stat st {};
    ASSERT_EQ(::stat(lima_home().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(tmpl), *lima::lima_template(pins));
    EXPECT_EQ(read_file(log.string() + ".yaml"), *lima::lima_template(pins));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].step, "vm");
    EXPECT_EQ(messages[0].detail,
              "Making the Linux VM (the first time downloads Ubuntu, about 600 MB)");
}

TEST_F(HostLima, StatusDecidesWhatRuns) {
    install_limactl();
    fs::create_directories(lima_home());
    // Mode 0750 differs from the 0700 a new home gets, so the check after the loop shows ensure()
    // leaves an existing home's mode alone.
    fs::permissions(lima_home(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The cases show that surrounding spaces around the status are ignored but case is not: "
    // Running" needs no start while "running" is started. A failed list or a blank status leads to
    // creating the instance even if the text says Running.
    struct Case {
        const char* status;
        const char* list_exit;
        std::string start;  // expected start arguments, empty: no start
        const char* detail;
    } cases[] = {
        {" Running\\n", "0", "", nullptr},
        {"running\\n", "0", "start --tty=false quarnvale", "Starting the Linux VM"},
        {"Stopped", "0", "start --tty=false quarnvale", "Starting the Linux VM"},
        {"Running", "1", "start --tty=false --name=quarnvale " + (data / "quarnvale.yaml").string(),
         "Making the Linux VM (the first time downloads Ubuntu, about 600 MB)"},
        {"  \\n", "0", "start --tty=false --name=quarnvale " + (data / "quarnvale.yaml").string(),
         "Making the Linux VM (the first time downloads Ubuntu, about 600 MB)"},
    };
    for (const auto& c : cases) {
        fs::remove(log);
        messages.clear();
        env.set("QV_FAKE_STATUS", c.status);
        env.set("QV_FAKE_LIST_EXIT", c.list_exit);
        ASSERT_TRUE(ensure()) << c.status;
        std::string expected =
            "limactl LIMA_HOME=" + lima_home() + " list --format {{.Status}} quarnvale\n";
        if (!c.start.empty()) expected += "limactl LIMA_HOME=" + lima_home() + " " + c.start + "\n";
        EXPECT_EQ(calls(), expected) << c.status;  // no tar: Lima is there
        if (c.detail) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].detail, c.detail);
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
    // An existing Lima home keeps its own mode.
    struct stat st {};
    ASSERT_EQ(::stat(lima_home().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// Without ha.stderr.log the error carries only the start's stderr. With it, the error also carries
// the newest log lines.
TEST_F(HostLima, FailedStartShowsStderrAndTheNewestLogLines) {
    install_limactl();
    env.set("QV_FAKE_STATUS", "Stopped");
    env.set("QV_FAKE_START_EXIT", "1");
    env.set("QV_FAKE_START_ERR", "vz refused");
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "starting the Linux VM failed (exit status: 1): vz refused\n");

    std::string lines, newest;
    // Twenty-five CRLF lines are written. The expected tail is the last twenty, newest first ("ha
    // 25" down to "ha 6"), with carriage returns dropped and no final newline.
    for (int i = 1; i <= 25; ++i) lines += "ha " + std::to_string(i) + "\r\n";
    for (int i = 25; i >= 6; --i) newest += "ha " + std::to_string(i) + (i > 6 ? "\n" : "");
    write_file(fs::path(lima_home()) / "quarnvale/ha.stderr.log", lines);
    r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "starting the Linux VM failed (exit status: 1): vz refused\n" + newest);
}

TEST_F(HostLima, InstallReusesAVerifiedArchiveAndClearsLeftovers) {
    // A good archive on disk: no download (the pin's address answers nothing).
    pins.lima.darwin_x86_64.url = pins.lima.darwin_aarch64.url = "http://127.0.0.1:1/lima.tar.gz";
    write_file(data / "lima-2.3.0.tar.gz", kArchive);
    write_file(data / "lima-2.3.partial/leftover", "x");
    env.set("QV_FAKE_STATUS", "Running");
    ASSERT_TRUE(ensure());
    EXPECT_TRUE(calls().starts_with("tar -xzf " + (data / "lima-2.3.0.tar.gz").string() + " -C " +
                                    (data / "lima-2.3.partial").string() + " []\n"));
    EXPECT_TRUE(messages.empty());
}

TEST_F(HostLima, InstallFailures) {
    env.set("QV_FAKE_STATUS", "Running");
    // A wrong archive on disk is fetched again; the pin's address fails.
    write_file(data / "lima-2.3.0.tar.gz", "something else");
    pins.lima.darwin_x86_64.url = pins.lima.darwin_aarch64.url =
        server->url("/file/missing.tar.gz");
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), pins.lima.darwin_x86_64.url + " answered 404 Not Found");

    pins.lima.darwin_x86_64.url = pins.lima.darwin_aarch64.url = server->url("/file/lima.tar.gz");
    env.set("QV_FAKE_TAR_EXIT", "2");
    r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "tar could not unpack " + (data / "lima-2.3.0.tar.gz").string());

    // An install directory that holds something else cannot be replaced.
    env.unset("QV_FAKE_TAR_EXIT");
    // A stray file makes the install directory non-empty, so placing the unpacked tree fails and
    // the system's message is passed through.
    write_file(data / "lima-2.3.0/share/stray", "x");
    r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "placing Lima: Directory not empty");
}

TEST_F(HostLima, TemplateText) {
    auto text = lima::lima_template_for(pins.guest, "aarch64");
    ASSERT_TRUE(text);
    // Thirty newlines pin the whole template length, so any added or removed line fails the test.
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 30);
    EXPECT_NE(text->find(
                  "arch: aarch64\nimages:\n- location: \"https://images.example/noble-arm64.img\"\n"
                  "  arch: aarch64\n  digest: \"sha256:" +
                  std::string(64, 'd') + "\"\n"),
              std::string::npos);
    EXPECT_TRUE(
        text->ends_with("    #!/bin/sh\n    loginctl enable-linger \"$LIMA_CIDATA_USER\"\n"));

    // With no guest pins, creating the instance fails and the error names the build's
    // architecture.
    pins.guest = {};
    env.set("QV_FAKE_LIST_EXIT", "1");
    install_limactl();
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no guest image is pinned for " + std::string(build_arch()));
}

TEST_F(HostLima, GuestCommandsRunThroughLimactlShell) {
    install_limactl();
    Layer layer{Layer::Kind::Lima, data.path};
    // In a Lima layer the command runs as `limactl shell --workdir / quarnvale sh -c`, and its
    // stdout is returned.
    auto out = run_guest_command(layer, pins, "checking quarnvale", "echo inside", {});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "inside\n");
    EXPECT_EQ(calls(), "limactl LIMA_HOME=" + lima_home() +
                           " shell --workdir / quarnvale sh -c echo inside\n");
}

}  // namespace
}  // namespace qv
