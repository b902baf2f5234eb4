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
#include <ctime>
#include <memory>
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

// The datagrams one receive call takes from the socket at most. Under load one call then costs
// each datagram a 32nd of its price; more slots save little more (the copy of each datagram
// remains), while every slot holds the largest UDP datagram.
inline constexpr std::size_t kReceiveBatch = 32;

// A receiving tool's socket, and what the receive reports besides each datagram.
struct ReceiverSetup {
    std::uint16_t port = kDefaultPort;  // on all local addresses; 0: one the system picks
    int socketBuffer = kDefaultSocketBuffer;
    const char* bindFailed = kBindFailed;
    // The kernel's arrival time of every datagram (arrival()).
    bool arrivalTimes = false;
    // The local address every datagram was sent to (local()).
    bool localAddresses = false;
};

// A receiving tool's socket and the datagrams it receives: taken from the socket in batches into
// a fixed ring of whole-datagram buffers, handed out one at a time in the order they arrived.
class Receiver {
  public:
    // The socket bound, its receive buffer sized and the ring allocated; nullopt after the failed
    // call's message.
    static std::optional<Receiver> open(const char* program, const ReceiverSetup& setup);

    enum class Outcome { datagram, woken, failed };

    // The next datagram, received whole: from the ring while it holds any, else from one receive
    // that waits for a datagram and takes every other one ready with it. Failed after writing
    // the recvfrom message.
    Outcome next(const ReceiveWait& wait = {});
    // The datagram handed out last and its sender, valid until the next call.
    std::span<const std::uint8_t> datagram() const;
    const sockaddr_in& sender() const;
    // When the kernel took the datagram in, on the real-time clock (with arrivalTimes; the time
    // of its receive call when the kernel gave none).
    const timespec& arrival() const { return arrival_; }
    // The address the datagram was sent to (with localAddresses; else 0.0.0.0).
    in_addr local() const { return local_; }
    // The port the socket is bound to.
    std::uint16_t port() const;

  private:
    struct Ring;
    struct RingFree {
        void operator()(Ring* r) const;
    };

    Receiver(const char* program, UniqueFd fd, const ReceiverSetup& setup);
    // One recvmmsg into the whole ring; false with errno set when it failed.
    bool fill(int flags);
    // Takes the ring's next datagram and what the kernel said about it.
    void take();
    // True when the wake descriptor became readable (and was drained).
    bool waitForEither(int wakeFd);

    const char* program_;
    UniqueFd fd_;
    bool arrivalTimes_;
    bool localAddresses_;
    std::unique_ptr<Ring, RingFree>
        ring_;                // fixed addresses: the kernel is handed pointers into it
    std::size_t filled_ = 0;  // datagrams of the last receive
    std::size_t next_ = 0;    // the next one to hand out
    timespec received_{};     // when the last receive call returned
    timespec arrival_{};
    in_addr local_{};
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
