// The one signal set-up of the programs: installing handlers, the async-signal-safe writes a
// handler may make, and a catch that lets a polling loop finish in order after a signal.
#pragma once

#include <signal.h>

#include <cstddef>
#include <initializer_list>

#include "tallyx/unique_fd.hpp"

namespace tallyx {

// The termination and fault signals that end the flow tools.
inline constexpr std::initializer_list<int> kToolSignals = {SIGINT,  SIGBUS,  SIGFPE,
                                                            SIGABRT, SIGTERM, SIGSEGV};

struct SignalOptions {
    // Every other signal waits while the handler runs, so a second signal cannot interrupt it.
    bool blockAll = false;
    // A fault raised by the program itself (SIGSEGV, SIGBUS, SIGFPE) takes the default action on
    // its second occurrence instead of coming back forever.
    bool resetFaults = false;
};

// Installs the handler for each signal; false (errno set) when a sigaction call fails.
bool installSignalHandler(std::initializer_list<int> signals, void (*handler)(int),
                          SignalOptions options = {});
// The same with a handler that receives the signal's information (SA_SIGINFO).
bool installSignalAction(int signal, void (*action)(int, siginfo_t*, void*),
                         SignalOptions options = {});

// Async-signal-safe: writes all n bytes, going on after interruptions; false when a write fails.
bool writeAll(int fd, const void* data, std::size_t n);
// Async-signal-safe: the decimal digits of v into out (at least 10 characters); returns the count.
std::size_t decimalDigits(unsigned v, char* out);

// Catches signals for a loop that finishes in order: the handler notes the first signal's number
// and writes a byte to a pipe that the loop can poll beside its sockets. One catch at a time per
// process; the handlers stay installed after it ends, noting nothing.
class SignalCatch {
  public:
    explicit SignalCatch(std::initializer_list<int> signals, SignalOptions options = {});
    ~SignalCatch();
    SignalCatch(const SignalCatch&) = delete;
    SignalCatch& operator=(const SignalCatch&) = delete;

    // False when the pipe or a handler could not be set up (errno set).
    bool ok() const { return ok_; }
    // The first signal caught, 0 while none.
    int caught() const;
    // Readable once a signal was caught.
    int wakeFd() const { return read_.get(); }

  private:
    UniqueFd read_, write_;
    bool ok_ = false;
};

}  // namespace tallyx
