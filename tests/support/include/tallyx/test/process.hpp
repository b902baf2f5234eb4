// Runs the real programs from tests: captured output, exit status, signals, bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tallyx::test {

// Path of a program built into <build>/bin.
std::string binPath(const std::string& program);

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;     // exit status, or -1 when ended by a signal
    int termSignal = 0;  // the signal that ended it, or 0
    bool timedOut = false;
};

struct RunOptions {
    std::string input;             // written to standard input, then closed
    std::vector<std::string> env;  // extra NAME=value entries
    std::string workDir;           // empty: the test's own
    int openFileLimit = 0;         // above 0: the program's descriptor limit (soft and hard)
    // Standard error is a pseudo-terminal (200 columns, its output taken as written, without
    // newline translation) instead of a pipe; what it receives comes back as err all the same.
    bool errOnTerminal = false;
    std::chrono::milliseconds timeout{30000};
};

// Runs argv[0] (a path) with the arguments and waits for it, killing it after the timeout.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// A program running in the background while the test talks to it. Its output is collected as it
// comes; the destructor kills and reaps it.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const RunOptions& opts = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until standard output (or error) contains the text; false on timeout or early exit.
    bool waitForOut(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool waitForErr(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void signal(int sig);
    // Waits for the end; the result holds everything written. Kills it after the timeout.
    RunResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // What has been written so far.
    const std::string& out();
    const std::string& err();
    bool exited();
    // Writes to standard input.
    void write(const std::string& data);
    void closeInput();

  private:
    void pump(int timeoutMs);
    bool waitFor(const std::string& text, bool onErr, std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string outText_, errText_;
    std::optional<int> rawStatus_;
};

// A program running in the background with its standard output going to a file and its standard
// error discarded, for benchmarks that read nothing while they measure (a pipe nobody reads would
// block it). The destructor ends it with SIGTERM and reaps it.
class BackgroundProgram {
  public:
    BackgroundProgram(const std::vector<std::string>& argv, const std::string& outFile);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Whether the standard time program is there to report a program's peak memory.
bool canMeasurePeakMemory();
// Runs the program through the standard time program (a child of the caller would count the
// caller's memory as its own) and gives its peak resident memory in kB; nothing when it fails.
std::optional<long> peakResidentKb(const std::vector<std::string>& argv);

}  // namespace tallyx::test
