// tests/vm/run-in-vm hands back what the command did (output, error output, exit status) and
// says clearly why when it could not run it.
#include "tallyx/test/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallyx::test {
namespace {

const std::string kRunner = TALLYX_SOURCE_DIR "/tests/vm/run-in-vm";

// Generous: one VM boot takes seconds, more on a busy machine. run-in-vm's own bounds (240 s) lie
// below this, and this below the test's own limit in CTest (300 s), so that a slow boot still
// ends with run-in-vm's report.
constexpr std::chrono::seconds kWait{280};

RunResult runInVm(const std::vector<std::string>& args, RunOptions opts = {},
                  const std::string& runner = kRunner) {
    std::vector<std::string> argv{runner};
    argv.insert(argv.end(), args.begin(), args.end());
    opts.timeout = kWait;
    return run(argv, opts);
}

// A folder under the host's /tmp itself (whatever TMPDIR says), which the VM does not see unless
// it is shared; removed with its content.
class TmpFolder {
  public:
    TmpFolder() {
        std::string tmpl = "/tmp/run-in-vm-test.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = tmpl;
    }
    ~TmpFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TmpFolder(const TmpFolder&) = delete;
    TmpFolder& operator=(const TmpFolder&) = delete;

    const std::string& path() const { return path_; }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ + "/" + name) << text;
    }

  private:
    std::string path_;
};

TEST(RunInVm, PassesOutputErrorStatusEnvironmentAndWorkingDirectory) {
    RunOptions opts;
    opts.workDir = TALLYX_SOURCE_DIR "/tests";
    opts.env = {"TZ=Pacific/Auckland", "ASAN_OPTIONS=asan-probe", "UBSAN_OPTIONS=ubsan-probe",
                "TSAN_OPTIONS=tsan-probe", "GTEST_PROBE=gtest-probe"};
    // --vm: the VM's path even on a host whose kernel has SCTP.
    const RunResult r = runInVm({"--vm", "--timeout", "240", "--", "/bin/sh", "-c",
                                 "echo \"$TZ $ASAN_OPTIONS $UBSAN_OPTIONS $TSAN_OPTIONS "
                                 "$GTEST_PROBE\"; pwd; "
                                 "echo 'to error' >&2; exit 3"},
                                opts);
    EXPECT_EQ(r.out,
              "Pacific/Auckland asan-probe ubsan-probe tsan-probe gtest-probe\n" TALLYX_SOURCE_DIR
              "/tests\n");
    EXPECT_EQ(r.err, "to error\n");
    EXPECT_EQ(r.status, 3);
}

TEST(RunInVm, EndsWithStatus124AndSaysSoWhenTheTimeRunsOut) {
    // Three seconds end the run during the VM's boot, or during the command where it runs directly.
    const RunResult r = runInVm({"--timeout", "3", "--", "/bin/sleep", "600"});
    EXPECT_EQ(r.status, 124);
    EXPECT_NE(r.err.find("run-in-vm: timed out after 3 s"), std::string::npos) << r.err;
}

TEST(RunInVm, RefusesBadCommandLinesWithStatus125) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--timeout", "0", "--", "/bin/true"},
        {"--timeout"},
        {"--cpus", "two", "--", "/bin/true"},
        {"--frobnicate", "--", "/bin/true"},
        {"--share"},
    };
    for (const auto& args : cases) {
        const RunResult r = runInVm(args);
        EXPECT_EQ(r.status, 125) << testing::PrintToString(args);
        EXPECT_EQ(r.err.rfind("usage: run-in-vm", 0), 0u) << r.err;
    }
}

TEST(RunInVm, NamesTheSetUpWhenTheVmCacheIsEmpty) {
    RunOptions opts;
    opts.env = {"TALLYX_VM_CACHE=/nonexistent/tallyx-vm"};
    const RunResult r = runInVm({"--vm", "--", "/bin/true"}, opts);
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, "run-in-vm: no VM kernel in /nonexistent/tallyx-vm; run scripts/setup\n");
}

TEST(RunInVm, RefusesToShareAFolderThatIsNotThere) {
    const RunResult r = runInVm({"--vm", "--share", "/nonexistent/folder", "--", "/bin/true"});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, "run-in-vm: the folder /nonexistent/folder to share is not there\n");
}

TEST(RunInVm, ReportsASetUpStepThatFailsInsideTheVm) {
    // The host's /tmp is not shared with the VM, so a working directory there that is neither in
    // this tree nor shared cannot be entered.
    const TmpFolder dir;
    RunOptions opts;
    opts.workDir = dir.path();
    const RunResult r = runInVm({"--vm", "--timeout", "240", "--", "/bin/true"}, opts);
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.err.find("run-in-vm: the VM could not run the command: the working directory " +
                         dir.path() + " is not there inside the VM"),
              std::string::npos)
        << r.err;
}

TEST(RunInVm, RunsFromACloneUnderTmpAndSeesTheSharedFolders) {
    // What a clone under /tmp brings of the harness, a script of its own, and a second folder
    // under /tmp that only --share makes visible.
    const TmpFolder clone;
    const TmpFolder other;
    const std::filesystem::path harness = clone.path() + "/tests/vm";
    std::filesystem::create_directories(harness);
    for (const char* file : {"run-in-vm", "cache.sh", "init", "systemd-job"}) {
        std::filesystem::copy_file(TALLYX_SOURCE_DIR "/tests/vm/" + std::string(file),
                                   harness / file);
    }
    clone.write("scene.sh",
                "#!/bin/sh\necho \"$(pwd) $(cat clone.txt) $(cat \"$1/other.txt\")\"\n");
    std::filesystem::permissions(clone.path() + "/scene.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    clone.write("clone.txt", "from the clone");
    other.write("other.txt", "from the shared folder");
    RunOptions opts;
    opts.workDir = clone.path();
    const RunResult r = runInVm(
        {"--vm", "--timeout", "240", "--share", other.path(), "--", "./scene.sh", other.path()},
        opts, (harness / "run-in-vm").string());
    EXPECT_EQ(r.out, clone.path() + " from the clone from the shared folder\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace tallyx::test
