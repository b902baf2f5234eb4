// What the four flow tools share: the program skeleton (signals, options, usage text, run), the
// option conversions and the messages they have in common, the one UDP socket set-up, the one
// receive, and a received datagram read with zeros after its last byte.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tallyx/classic.hpp"
#include "tallyx/numbers.hpp"
#include "tallyx/signals.hpp"
#include "tallyx/time_text.hpp"
#include "tallyx/unique_fd.hpp"

namespace tallyx::flowtool {

inline constexpr std::uint16_t kDefaultPort = 9991;
inline constexpr int kDefaultSocketBuffer = 90000;
// The largest UDP payload over IPv4 fits: a datagram is always received whole.
inline constexpr std::size_t kReceiveBufferSize = 65535;

// The messages every tool words the same way (the program name first, then the error text).
inline constexpr char kSocketFailed[] = "%s: socket() failed, %s\n";
inline constexpr char kBindFailed[] = "%s: bind() failed, %s\n";
inline constexpr char kSetsockoptFailed[] = "%s: setsockopt() failed, %s\n";
inline constexpr char kRecvfromFailed[] = "%s: recvfrom() failed, %s\n";
inline constexpr char kInvalidFlowCount[] = "%s: Invalid flow count\n";
inline constexpr char kListening[] = "\nListening on %u\n";
inline constexpr char kReceivedSignal[] = "Received signal %i\n";
inline constexpr char kExiting[] = "exiting\n";

// Other programs still take these from here; common has them now.
using tallyx::ctimeText;
using tallyx::TimeText;
using tallyx::toInt;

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
};

// An IPv4 UDP socket, bound and with its buffer size set. On failure writes the failed call's
// message to standard error and returns an empty descriptor.
UniqueFd openUdpSocket(const char* program, const SocketSetup& setup);

// What a receive does when no datagram is there yet, besides waiting for one.
struct ReceiveWait {
    // Flushed before the receive waits, so that what was printed is out whenever the tool waits,
    // at no cost per datagram under load.
    std::FILE* flushWhenIdle = nullptr;
    // Readable: the receive returns woken, without a datagram.
    int wakeFd = -1;
};

// A receiving tool's socket and the datagrams it receives, one at a time.
class Receiver {
  public:
    // A socket bound to the port on all local addresses with its receive buffer size; nullopt
    // after the failed call's message.
    static std::optional<Receiver> open(const char* program, std::uint16_t port, int socketBuffer,
                                        const char* bindFailed = kBindFailed);

    enum class Outcome { datagram, woken, failed };

    // The next datagram, received whole; failed after writing the recvfrom message.
    Outcome next(const ReceiveWait& wait = {});
    // The last datagram and its sender, valid until the next receive.
    std::span<const std::uint8_t> datagram() const { return {buffer_.data(), length_}; }
    const sockaddr_in& sender() const { return sender_; }
    // The port the socket is bound to.
    std::uint16_t port() const;

  private:
    Receiver(const char* program, UniqueFd fd);
    // One recvfrom; false with errno set when it failed.
    bool receive(int flags);
    // True when the wake descriptor became readable (and was drained).
    bool waitForEither(int wakeFd);

    const char* program_;
    UniqueFd fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t length_ = 0;
    sockaddr_in sender_{};
};

// The sender's address in dotted-quad form.
using AddressText = std::array<char, 16>;
AddressText addressText(const sockaddr_in& from);

// A received datagram of any version as the tools read it: a count that asks for more records than
// arrived reads zeros where the datagram stopped, never bytes of an earlier datagram, and nothing
// outside the received bytes is touched.
class Received {
  public:
    explicit Received(std::span<const std::uint8_t> datagram);
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;

    std::uint16_t version() const { return version_; }
    // The header count of every version (for version 9, the flowsets).
    std::uint16_t count() const { return be16(header_.data() + 2); }
    // The export time, at offset 8 in every version.
    std::uint32_t exportSecs() const { return be32(header_.data() + 8); }
    // Versions 1, 5, 7 and 8 only: the header as decoded, its fields and the count check. For
    // version 8 of a scheme outside 1 to 14 there is no record layout and no limit.
    bool isClassic() const { return decoded_.info != nullptr; }
    const classic::Scheme* scheme() const { return decoded_.scheme; }
    const classic::Layout* recordLayout() const { return decoded_.record; }
    bool countAboveLimit() const {
        return decoded_.status == classic::DecodeStatus::countAboveLimit;
    }
    std::uint32_t header(classic::Field f) const { return decoded_.headerField(f); }
    // Record i (below count()); valid until the next call.
    const std::uint8_t* record(std::size_t i);

  private:
    std::span<const std::uint8_t> bytes_;
    std::uint16_t version_ = 0;
    std::array<std::uint8_t, 28> header_{};
    classic::Datagram decoded_;
    std::array<std::uint8_t, 64> scratch_{};
};

}  // namespace tallyx::flowtool
