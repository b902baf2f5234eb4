// The status line of a long send.
#include "tallyx/progress.hpp"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "tallyx/signals.hpp"

namespace tallyx {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The line's texts: it is drawn from the start of the row (kReturn) and erases what an earlier,
// longer one left (kErase); clearing erases the whole row. The total and the remaining time show
// when they are known.
constexpr char kReturn[] = "\r";
constexpr char kSent[] = "%llu datagrams sent";
constexpr char kSentOfTotal[] = "%llu/%llu datagrams sent";
constexpr char kRateAndElapsed[] = ", %.0f/s, elapsed %s";
constexpr char kRemaining[] = ", remaining %s";
constexpr char kErase[] = "\x1b[K";
constexpr char kClear[] = "\r\x1b[K";
// Room for the line, and what its texts may fill: kErase follows them.
constexpr std::size_t kLineBytes = 160;
constexpr std::size_t kRoom = kLineBytes - sizeof kErase;

using Duration = std::array<char, 24>;

// Whole seconds as H:MM:SS, the part of a second left out.
Duration durationText(std::int64_t ns) {
    const long long s = ns / kNanosPerSecond;
    Duration text{};
    std::snprintf(text.data(), text.size(), "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

// The terminal's width in columns; 0 when it does not say.
std::size_t columns(int fd) {
    winsize size{};
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace

std::int64_t Progress::coarseNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

Progress::Progress(int fd, std::uint64_t total, Clock clock)
    : fd_(fd),
      total_(total),
      clock_(clock),
      drawing_(::isatty(fd) == 1),
      startNs_(drawing_ ? clock() : 0),
      dueNs_(startNs_ + kRedrawNs) {}

void Progress::draw(std::uint64_t sent, std::int64_t now) {
    const std::int64_t elapsed = now - startNs_;
    const double rate = elapsed > 0 ? static_cast<double>(sent) * kNanosPerSecond / elapsed : 0;
    std::array<char, kLineBytes> line{};
    std::size_t at = 0;
    const auto append = [&at](int written) {
        at = std::min(at + static_cast<std::size_t>(std::max(written, 0)), kRoom);
    };
    append(std::snprintf(line.data(), line.size(), "%s", kReturn));
    const auto count = static_cast<unsigned long long>(sent);
    const auto total = static_cast<unsigned long long>(total_);
    append(total_ == 0
               ? std::snprintf(line.data() + at, line.size() - at, kSent, count)
               : std::snprintf(line.data() + at, line.size() - at, kSentOfTotal, count, total));
    append(std::snprintf(line.data() + at, line.size() - at, kRateAndElapsed, rate,
                         durationText(elapsed).data()));
    if (total_ != 0 && rate > 0) {
        const double left = static_cast<double>(total_ > sent ? total_ - sent : 0);
        // Whole seconds rounded up, so that what is left never shows as nothing; held below what
        // the clock's nanoseconds hold (about 285 years).
        const double ns = std::min(std::ceil(left / rate) * kNanosPerSecond, 9e18);
        append(std::snprintf(line.data() + at, line.size() - at, kRemaining,
                             durationText(static_cast<std::int64_t>(ns)).data()));
    }
    // A line as wide as the terminal would wrap, and the next one would be drawn below it.
    if (const std::size_t width = columns(fd_); width > 0) {
        at = std::min(at, width);  // the return and width - 1 columns
    }
    std::copy(std::begin(kErase), std::end(kErase), line.begin() + static_cast<std::ptrdiff_t>(at));
    // A terminal that cannot be written is drawn on no more.
    drawing_ = writeAll(fd_, line.data(), at + sizeof kErase - 1);
    drawn_ = true;
    dueNs_ = now + kRedrawNs;
}

void Progress::finish() {
    if (drawn_) {
        writeAll(fd_, kClear, sizeof kClear - 1);
        drawn_ = false;
    }
    drawing_ = false;
}

}  // namespace tallyx
