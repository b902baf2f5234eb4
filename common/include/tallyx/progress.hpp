// A status line on a terminal for a long send: datagrams sent so far, the rate, elapsed and
// remaining time, redrawn in place at most four times a second and cleared at the end; nothing at
// all when the descriptor is not a terminal.
#pragma once

#include <cstdint>

namespace tallyx {

class Progress {
  public:
    // A monotonic clock in nanoseconds.
    using Clock = std::int64_t (*)();
    // The clock a tick reads: the kernel's coarse monotonic clock, a few nanoseconds a read.
    static std::int64_t coarseNs();

    // Draws on fd when it is a terminal, counting from now. `total` is the number of datagrams
    // the run will send; 0 when it is not known, and then no remaining time is shown.
    explicit Progress(int fd, std::uint64_t total = 0, Clock clock = coarseNs);
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The datagrams sent so far. Costs one clock read when the descriptor is a terminal and
    // nothing otherwise; redraws the line when a quarter of a second has passed since the start
    // or the last drawing.
    void tick(std::uint64_t sent) {
        if (!drawing_) {
            return;
        }
        const std::int64_t now = clock_();
        if (now >= dueNs_) {
            draw(sent, now);
        }
    }

    // Clears the line when one was drawn; nothing is drawn after. Before the run writes anything
    // else to the terminal.
    void finish();

    // Whether ticks may draw: the descriptor is a terminal, and the line is not finished. A run
    // that waits long between ticks can tick every kRedrawNs meanwhile.
    bool drawing() const { return drawing_; }
    static constexpr std::int64_t kRedrawNs = 250'000'000;

  private:
    void draw(std::uint64_t sent, std::int64_t now);

    int fd_;
    std::uint64_t total_;
    Clock clock_;
    bool drawing_;
    bool drawn_ = false;
    std::int64_t startNs_;
    std::int64_t dueNs_;
};

}  // namespace tallyx
