// What the four flow tools share: the program skeleton (signals, options, usage text, run), the
// option conversions, the messages they have in common and the one UDP socket set-up.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "tallyx/signals.hpp"
#include "tallyx/unique_fd.hpp"

namespace tallyx::flowtool {

inline constexpr std::uint16_t kDefaultPort = 9991;
inline constexpr int kDefaultSocketBuffer = 90000;

// The messages every tool words the same way (the program name first, then the error text).
inline constexpr char kSocketFailed[] = "%s: socket() failed, %s\n";
inline constexpr char kBindFailed[] = "%s: bind() failed, %s\n";
inline constexpr char kSetsockoptFailed[] = "%s: setsockopt() failed, %s\n";
inline constexpr char kInvalidFlowCount[] = "%s: Invalid flow count\n";
inline constexpr char kListening[] = "\nListening on %u\n";
inline constexpr char kReceivedSignal[] = "Received signal %i\n";
inline constexpr char kExiting[] = "exiting\n";

// A port option: atoi's value, of which only the low 16 bits are used; false when they are 0.
bool portOption(const char* text, std::uint16_t& port);
// A count, size or delay option: atoi's value; false when it is 0. Any other value, negative
// included, is taken as it is.
bool nonZeroOption(const char* text, int& value);
// Before a tool reads its options: getopt starts over (so that a parse can be repeated in one
// process) and writes no complaint of its own, the usage text being the only one.
void restartOptions();

// How a tool meets the termination and fault signals (SIGINT, SIGBUS, SIGFPE, SIGABRT, SIGTERM,
// SIGSEGV), set up before its options are read.
enum class SignalUse {
    // The platform's default actions.
    none,
    // The handler writes "Received signal <n>" and "exiting" to standard error and ends the
    // process at once with the signal's number as status, wherever the run was.
    exitAtOnce,
    // A SignalCatch that the run polls beside its socket, so that it finishes in order.
    catchInLoop,
};

// What a run gets besides its settings.
struct ToolContext {
    const char* program;         // the name the tool was started under, for its messages
    const SignalCatch* signals;  // with SignalUse::catchInLoop, else nullptr
};

// One flow tool: its name, its signals, and its three steps.
template <class Settings>
struct Program {
    const char* name;  // when the command line carries none
    SignalUse signals;
    // Reads the options into the settings (which hold the defaults); false when the usage text is
    // due.
    bool (*parse)(int argc, char** argv, Settings& settings);
    void (*usage)(std::FILE* err, const char* program);
    // Returns the exit status.
    int (*run)(const Settings& settings, const ToolContext& context);
};

// Installs the handler of SignalUse::exitAtOnce.
void installSignalExit();

// The whole of every flow tool's main: the signals, a copy of the program name, the options (the
// usage text and status 1 when they are wrong), then the run.
template <class Settings>
int toolMain(int argc, char** argv, const Program<Settings>& tool) {
    std::optional<SignalCatch> caught;
    if (tool.signals == SignalUse::exitAtOnce) {
        installSignalExit();
    } else if (tool.signals == SignalUse::catchInLoop) {
        // A fault the program raises itself takes the default action the second time.
        caught.emplace(kToolSignals, SignalOptions{.resetFaults = true});
    }
    const std::string program = argc > 0 ? argv[0] : tool.name;
    Settings settings;
    if (!tool.parse(argc, argv, settings)) {
        tool.usage(stderr, program.c_str());
        return 1;
    }
    return tool.run(settings, ToolContext{program.c_str(), caught ? &*caught : nullptr});
}

// Writes "exiting" to standard error after a fatal message; returns the status of every fatal end.
int fatalEnd();

// "<program>: Invalid flow count", the message of a count above the limit of its version.
void reportInvalidFlowCount(std::FILE* err, const char* program);

// The one UDP socket set-up of receivers and the player.
struct SocketSetup {
    std::uint16_t port = 0;                 // on all local addresses; 0: one the system picks
    int bufferOption = SO_RCVBUF;           // SO_RCVBUF to receive, SO_SNDBUF to send
    int bufferSize = kDefaultSocketBuffer;  // handed to the socket as it is
    const char* bindFailed = kBindFailed;   // the recorder words its own
    // One IPv6 socket for IPv6 and IPv4 alike (an IPv4 peer appears as ::ffff:a.b.c.d); on a
    // host without IPv6 an IPv4 socket as without it.
    bool dualStack = false;
};

// A UDP socket, bound on all local addresses and with its buffer size set: IPv4, or dual-stack
// when asked for. On failure writes the failed call's message to standard error and returns an
// empty descriptor.
UniqueFd openUdpSocket(const char* program, const SocketSetup& setup);

}  // namespace tallyx::flowtool
