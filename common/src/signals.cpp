// Signal handlers, async-signal-safe writes and the catch of a polling loop.
#include "tallyx/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tallyx {
namespace {

// What the catch's handler reaches: a handler gets no argument of ours.
volatile std::sig_atomic_t caughtSignal = 0;
// -1 means no catch is active, and the handler then writes nothing.
volatile std::sig_atomic_t wakeWriteFd = -1;

// Only the first signal is kept. errno is saved and restored because write may change it under the
// interrupted code. The byte wakes a poll on the pipe's read end; the write end is non-blocking,
// so a full pipe cannot stall the handler.
void noteSignal(int sig) {
    const int saved = errno;
    if (caughtSignal == 0) {
        caughtSignal = sig;
    }
    const int fd = wakeWriteFd;
    if (fd >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

bool isFault(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE;
}

// sa arrives by value, so each signal gets its own mask and flags. With resetFaults, a fault
// signal gets SA_RESETHAND, and a second fault takes the default action.
bool install(int sig, struct sigaction sa, SignalOptions options) {
    if (options.blockAll) {
        sigfillset(&sa.sa_mask);
    } else {
        sigemptyset(&sa.sa_mask);
    }
    if (options.resetFaults && isFault(sig)) {
        sa.sa_flags |= SA_RESETHAND;
    }
    return ::sigaction(sig, &sa, nullptr) == 0;
}

}  // namespace

// Stops at the first signal that fails; the signals before it keep the new handler.
bool installSignalHandler(std::initializer_list<int> signals, void (*handler)(int),
                          SignalOptions options) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    for (int sig : signals) {
        if (!install(sig, sa, options)) {
            return false;
        }
    }
    return true;
}

bool installSignalAction(int signal, void (*action)(int, siginfo_t*, void*),
                         SignalOptions options) {
    struct sigaction sa {};
    sa.sa_sigaction = action;
    sa.sa_flags = SA_SIGINFO;
    return install(signal, sa, options);
}

// Loops over partial writes and retries EINTR. A write of 0 counts as failure, so the loop cannot
// spin.
bool writeAll(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Writes no terminator and returns the digit count: 407 gives "407" and 3. Ten digits are enough
// for a 32-bit unsigned.
std::size_t decimalDigits(unsigned v, char* out) {
    char reversed[10];
    std::size_t d = 0;
    do {
        reversed[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (std::size_t i = 0; i < d; ++i) {
        out[i] = reversed[d - 1 - i];
    }
    return d;
}

// The flag is reset and the wake descriptor set before the handler is installed, so the handler
// never sees values left from an earlier catch.
SignalCatch::SignalCatch(std::initializer_list<int> signals, SignalOptions options) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        return;
    }
    read_ = UniqueFd(fds[0]);
    write_ = UniqueFd(fds[1]);
    caughtSignal = 0;
    wakeWriteFd = fds[1];
    ok_ = installSignalHandler(signals, noteSignal, options);
}

// Clearing the wake descriptor stops the handler from writing to a pipe that is about to close;
// the handler itself stays installed.
SignalCatch::~SignalCatch() {
    wakeWriteFd = -1;
}

int SignalCatch::caught() const {
    return caughtSignal;
}

}  // namespace tallyx
