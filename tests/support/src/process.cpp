// Child processes for end-to-end tests.
#include "tallyx/test/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

#ifndef TALLYX_BIN_DIR
#error "TALLYX_BIN_DIR must name the folder of the built programs"
#endif

namespace tallyx::test {
namespace {

using Clock = std::chrono::steady_clock;

// Forks one child whose standard input, output and error are the pipes made here, resets its
// signals, applies the working folder, the open-file limit and the extra environment, and runs
// argv[0] as a path. The parent keeps the write end of input and non-blocking read ends of output
// and error. The child exits 126 when its setup fails and 127 when execv fails.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& opts, int& in, int& out,
            int& err) {
    int pin[2], pout[2], perr[2];
    // O_CLOEXEC keeps these ends out of the program and out of any later child; the dup2 copies
    // onto 0, 1 and 2 do not carry the flag, so they survive execv.
    if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (opts.errOnTerminal) {
        // perr[0] the terminal's master side, perr[1] the program's side.
        winsize size{.ws_row = 24, .ws_col = 200, .ws_xpixel = 0, .ws_ypixel = 0};
        termios raw{};
        // With errOnTerminal, the program's standard error is a pseudo-terminal 24 rows by 200
        // columns, so the program sees a terminal there.
        if (openpty(&perr[0], &perr[1], nullptr, nullptr, &size) != 0 ||
            tcgetattr(perr[1], &raw) != 0) {
            throw std::runtime_error("openpty failed");
        }
        // Clearing OPOST stops the terminal from turning each "\n" into "\r\n", so the captured
        // error text matches the bytes the program wrote.
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(perr[1], TCSANOW, &raw);
        // openpty does not mark its descriptors close-on-exec, so both are marked here as the
        // pipes are.
        fcntl(perr[0], F_SETFD, FD_CLOEXEC);
        fcntl(perr[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(perr, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        // Start every program with default signal dispositions and an empty mask.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Calls for signals that cannot be reset, such as SIGKILL, fail and are ignored.
        for (int s = 1; s < NSIG; ++s) {
            signal(s, SIG_DFL);
        }
        if (!opts.workDir.empty() && chdir(opts.workDir.c_str()) != 0) {
            _exit(126);
        }
        const rlimit files{static_cast<rlim_t>(opts.openFileLimit),
                           static_cast<rlim_t>(opts.openFileLimit)};
        // The limit is applied only when openFileLimit is above zero, to both the soft and the
        // hard limit.
        if (opts.openFileLimit > 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) {
            _exit(126);
        }
        for (const std::string& e : opts.env) {
            // putenv keeps the pointer rather than a copy; the strings stay in the child's copy of
            // memory until execv replaces it.
            putenv(const_cast<char*>(e.c_str()));
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path such as binPath gives.
        execv(args[0], args.data());
        _exit(127);
    }
    // Closing the parent's copies of the child's ends lets the child see end of input once
    // closeInput runs, and lets pump see end of output once the child's side closes.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    in = pin[1];
    out = pout[0];
    err = perr[0];
    // Non-blocking reads let pump read until EAGAIN without hanging.
    fcntl(out, F_SETFL, O_NONBLOCK);
    fcntl(err, F_SETFL, O_NONBLOCK);
    return pid;
}

// A ThreadSanitizer report from a program under test ends the test there, with the report, whatever
// the test checks of the program's end: halt_on_error ends only the program.
void haltOnThreadSanitizerReport(const std::string& err) {
    if (err.find("WARNING: ThreadSanitizer:") != std::string::npos) {
        std::fprintf(stderr, "A program under test made a ThreadSanitizer report:\n%s",
                     err.c_str());
        std::abort();
    }
}

// If the status is neither an exit nor a signal, the result keeps its defaults.
void fillResult(int raw, RunResult& r) {
    if (WIFEXITED(raw)) {
        r.status = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        r.termSignal = WTERMSIG(raw);
    }
}

}  // namespace

std::string binPath(const std::string& program) {
    return std::string(TALLYX_BIN_DIR) + "/" + program;
}

// All input is written and input is closed before any output is read; wait then pumps the output
// until the child ends or the timeout kills it.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
    Child c(argv, opts);
    if (!opts.input.empty()) {
        c.write(opts.input);
    }
    c.closeInput();
    return c.wait(opts.timeout);
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& opts) {
    // A child that ends early must not take the test down with a broken pipe.
    ::signal(SIGPIPE, SIG_IGN);
    pid_ = spawn(argv, opts, in_, out_, err_);
}

Child::~Child() {
    // A child still running at destruction is killed and reaped so it leaves no zombie.
    if (!rawStatus_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int raw;
        waitpid(pid_, &raw, 0);
    }
    // Error output is drained for up to 2 seconds so a ThreadSanitizer report written before the
    // end is still seen.
    const auto drainUntil = Clock::now() + std::chrono::seconds(2);
    while (err_ >= 0 && Clock::now() < drainUntil) {
        pump(100);
    }
    haltOnThreadSanitizerReport(errText_);
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Polls both descriptors, then reads each ready one until EAGAIN, appending to its text; at end of
// file or a read error it closes that descriptor and sets it to -1, which poll then skips. A
// timeout of 0 only collects what is already there.
void Child::pump(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int n = poll(fds, 2, timeoutMs);
    if (n <= 0) {
        return;
    }
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP counts as ready, so a closed end is read to its 0 and closed.
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
            continue;
        }
        for (;;) {
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? outText_ : errText_).append(buf, static_cast<std::size_t>(got));
                continue;
            }
            // A terminal whose program side is closed reads as an error (EIO), not as the end.
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(fds[i].fd);
                (i == 0 ? out_ : err_) = -1;
            }
            break;
        }
    }
}

bool Child::exited() {
    if (rawStatus_) {
        return true;
    }
    int raw;
    // The raw status is kept so the child is reaped only once and later calls return at once.
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        rawStatus_ = raw;
        return true;
    }
    return false;
}

// Searches all text gathered so far, so text that came before the call also counts. Returns false
// at the deadline or once both output and error are closed, since nothing more can arrive.
bool Child::waitFor(const std::string& text, bool onErr, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::string& s = onErr ? errText_ : outText_;
        if (s.find(text) != std::string::npos) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        if (out_ < 0 && err_ < 0) {
            return false;
        }
        pump(20);
    }
}

bool Child::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(text, false, timeout);
}

bool Child::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(text, true, timeout);
}

void Child::signal(int sig) {
    // After the child is reaped its pid may be reused, so no signal is sent then.
    if (!rawStatus_) {
        kill(pid_, sig);
    }
}

// Pumps while waiting so a full pipe cannot block the child. At the deadline the child is killed
// with SIGKILL and timedOut is set, so the result then holds termSignal 9 rather than a status.
RunResult Child::wait(std::chrono::milliseconds timeout) {
    RunResult r;
    const auto deadline = Clock::now() + timeout;
    while (!exited()) {
        if (Clock::now() >= deadline) {
            r.timedOut = true;
            kill(pid_, SIGKILL);
            int raw;
            waitpid(pid_, &raw, 0);
            rawStatus_ = raw;
            break;
        }
        pump(20);
    }
    // Whatever is still in the pipes after the end (bounded: a grandchild may hold them open).
    const auto drainUntil = Clock::now() + std::chrono::seconds(5);
    while ((out_ >= 0 || err_ >= 0) && Clock::now() < drainUntil) {
        pump(100);
    }
    haltOnThreadSanitizerReport(errText_);
    // rawStatus_ is always set by here, either by exited() or by the kill above.
    fillResult(*rawStatus_, r);
    r.out = outText_;
    r.err = errText_;
    return r;
}

const std::string& Child::out() {
    // pump(0) adds whatever output is ready without waiting.
    pump(0);
    return outText_;
}

const std::string& Child::err() {
    pump(0);
    return errText_;
}

// Loops over partial writes and retries on EINTR; any other failure, such as EPIPE from a child
// that closed its input, ends the write silently with the rest unsent.
void Child::write(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void Child::closeInput() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const std::string& outFile) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
}

BackgroundProgram::~BackgroundProgram() {
    if (pid_ > 0) {
        // SIGTERM, then a blocking wait until the program has ended.
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
}

namespace {
constexpr char kTimeProgram[] = "/usr/bin/time";
}  // namespace

bool canMeasurePeakMemory() {
    return access(kTimeProgram, X_OK) == 0;
}

std::optional<long> peakResidentKb(const std::vector<std::string>& argv) {
    // /usr/bin/time prints the peak resident size in kilobytes on standard error after "peak ";
    // the regex takes that number. A failing program or a missing line gives nullopt.
    std::vector<std::string> timed = {kTimeProgram, "-f", "peak %M"};
    timed.insert(timed.end(), argv.begin(), argv.end());
    const RunResult r = run(timed);
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.err, m, std::regex("peak ([0-9]+)"))) {
        return std::nullopt;
    }
    return std::stol(m[1]);
}

}  // namespace tallyx::test
