// Helpers for the version 9 engine tests.
#include "engine_support.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "pktsynth/run_state.hpp"

namespace v9test {

ChildResult inChild(const std::function<void()>& body) {
    // Whatever is still buffered would otherwise be written twice, once by each process.
    std::fflush(nullptr);
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    ChildResult r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, 60000) <= 0) {
            break;  // a child that hangs for a minute is a failure the status shows
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    texts[i]->append(buf, static_cast<std::size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (const pollfd& f : fds) {
        if (f.fd >= 0) {
            kill(pid, SIGKILL);
            close(f.fd);
        }
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

MemoryFile::MemoryFile() {
    file_ = open_memstream(&buffer_, &size_);
    if (file_ == nullptr) {
        throw std::runtime_error("open_memstream failed");
    }
}

MemoryFile::~MemoryFile() {
    std::fclose(file_);
    std::free(buffer_);
}

std::vector<std::uint8_t> MemoryFile::bytes() {
    std::fflush(file_);
    return std::vector<std::uint8_t>(buffer_, buffer_ + size_);
}

void EngineTest::SetUp() {
    resetV9Engine();
    UniqueRecordCount = kDefaultUniqueRecordCount;
    SysUptime = 15000;
    unix_secs = kUnixSecs;
    source_id = 0;
}

void EngineTest::TearDown() {
    resetV9Engine();
}

void EngineTest::readTemplates(const std::string& content) {
    const std::optional<std::string> fault = readTemplateText(content, "test.cfg");
    ASSERT_FALSE(fault) << *fault;
}

void EngineTest::startWith(const std::string& content) {
    resetV9Engine();
    readTemplates(content);
    if (haveDataTemplates()) {
        setupV9();
    }
}

}  // namespace v9test
