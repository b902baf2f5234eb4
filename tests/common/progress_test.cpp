// The status line of a long send: drawn on a pseudo-terminal at most four times a second and
// cleared at the end, and not a byte when the descriptor is a pipe.
#include "tallyx/progress.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tallyx/unique_fd.hpp"

namespace tallyx {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// The clock the line reads in these tests.
std::int64_t fakeNow = 0;
std::int64_t fakeClock() {
    return fakeNow;
}

// Both sides of a pseudo-terminal of some columns, whose output arrives as written.
struct Terminal {
    UniqueFd master;
    UniqueFd program;

    explicit Terminal(unsigned short columns) {
        int m = -1;
        int s = -1;
        winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
        if (openpty(&m, &s, nullptr, nullptr, &size) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        master = UniqueFd(m);
        program = UniqueFd(s);
        termios raw{};
        tcgetattr(s, &raw);
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(s, TCSANOW, &raw);
    }
};

// What arrived on the descriptor: everything until it stays quiet for a fifth of a second.
std::string readQuiet(int fd) {
    std::string all;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN) != 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
}

struct Tick {
    std::int64_t atMs;
    std::uint64_t sent;
};

// The ticks of a run from time 0, then its end.
void runLine(int fd, std::uint64_t total, const std::vector<Tick>& ticks) {
    fakeNow = 0;
    Progress line(fd, total, fakeClock);
    for (const Tick& t : ticks) {
        fakeNow = t.atMs * kMs;
        line.tick(t.sent);
    }
    line.finish();
}

TEST(Progress, RedrawsAtMostFourTimesASecondOnATerminalAndClearsTheLineAtTheEnd) {
    const std::string clear = "\r\x1b[K";
    struct Case {
        const char* name;
        std::uint64_t total;
        unsigned short columns;
        std::vector<Tick> ticks;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"a known total",
         1000,
         200,
         {{0, 10}, {200, 20}, {250, 40}, {300, 50}, {499, 90}, {500, 100}},
         "\r40/1000 datagrams sent, 160/s, elapsed 0:00:00, remaining 0:00:06\x1b[K"
         // 4.5 seconds left show as 5: what is left never shows as nothing.
         "\r100/1000 datagrams sent, 200/s, elapsed 0:00:00, remaining 0:00:05\x1b[K" +
             clear},
        {"an unknown total shows no remaining time",
         0,
         200,
         {{1000, 3000}, {3'723'000, 7'446'000}},
         "\r3000 datagrams sent, 3000/s, elapsed 0:00:01\x1b[K"
         "\r7446000 datagrams sent, 2000/s, elapsed 1:02:03\x1b[K" +
             clear},
        {"all sent",
         50,
         200,
         {{2000, 50}},
         "\r50/50 datagrams sent, 25/s, elapsed 0:00:02, "
         "remaining 0:00:00\x1b[K" +
             clear},
        {"a narrow terminal gets no more than a row less one column",
         1000,
         20,
         {{500, 100}},
         "\r100/1000 datagrams \x1b[K" + clear},
        {"a run shorter than a quarter second draws and clears nothing",
         10,
         200,
         {{0, 5}, {249, 10}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal terminal(c.columns);
        ASSERT_TRUE(terminal.program);
        runLine(terminal.program.get(), c.total, c.ticks);
        EXPECT_EQ(readQuiet(terminal.master.get()), c.shown);
    }
}

TEST(Progress, WritesNotAByteWhenTheDescriptorIsNotATerminal) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
    const UniqueFd readEnd(ends[0]);
    const UniqueFd writeEnd(ends[1]);
    runLine(writeEnd.get(), 1000, {{0, 10}, {250, 40}, {500, 100}, {10'000, 1000}});
    char byte;
    EXPECT_EQ(::read(readEnd.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace tallyx
