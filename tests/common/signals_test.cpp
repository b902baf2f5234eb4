// The signal catch of polling loops and the async-signal-safe digits of a signal line.
#include "tallyx/signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>
#include <string>

namespace tallyx {
namespace {

TEST(SignalCatch, NotesTheFirstSignalAndWakesThePoller) {
    SignalCatch c({SIGUSR1, SIGUSR2});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.caught(), 0);
    pollfd p{c.wakeFd(), POLLIN, 0};
    // A zero timeout makes poll only check readiness, so 0 means the wake descriptor is not
    // readable before any signal arrives.
    EXPECT_EQ(::poll(&p, 1, 0), 0);

    ASSERT_EQ(std::raise(SIGUSR2), 0);
    ASSERT_EQ(std::raise(SIGUSR1), 0);
    // Only the first signal is kept: SIGUSR2 was raised before SIGUSR1, and the later SIGUSR1 does
    // not replace it.
    EXPECT_EQ(c.caught(), SIGUSR2);
    EXPECT_EQ(::poll(&p, 1, 0), 1);
}

TEST(SignalCatch, ANewCatchStartsWithNoSignal) {
    {
        SignalCatch first({SIGUSR1});
        ASSERT_EQ(std::raise(SIGUSR1), 0);
        ASSERT_EQ(first.caught(), SIGUSR1);
    }
    SignalCatch second({SIGUSR1});
    // The first catch's SIGUSR1 must not carry over to a catch built after it.
    EXPECT_EQ(second.caught(), 0);
}

TEST(DecimalDigits, WritesEveryDigitMostSignificantFirst) {
    for (const unsigned v : {0u, 7u, 15u, 64u, 4294967295u}) {
        // Ten bytes hold the ten digits of 4294967295; nothing is terminated, so the string is
        // built from the returned count.
        char out[10];
        const std::size_t n = decimalDigits(v, out);
        EXPECT_EQ(std::string(out, n), std::to_string(v));
    }
}

}  // namespace
}  // namespace tallyx
