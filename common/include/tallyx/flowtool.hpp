// What the receiving flow tools share: option conversion, the signal exit, the UDP receive
// socket and its messages, and a received datagram read with zeros after its last byte.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "tallyx/classic.hpp"
#include "tallyx/numbers.hpp"
#include "tallyx/time_text.hpp"
#include "tallyx/unique_fd.hpp"

namespace tallyx::flowtool {

inline constexpr std::uint16_t kDefaultPort = 9991;
inline constexpr int kDefaultSocketBuffer = 90000;
// The largest UDP payload over IPv4 fits: a datagram is always received whole.
inline constexpr std::size_t kReceiveBufferSize = 65535;

using tallyx::toInt;
// A port option: only the low 16 bits of the conversion are used; false when they are 0.
bool portOption(const char* text, std::uint16_t& port);
// A count or size option: false when it converts to 0; any other value, negative included, is
// taken as it is.
bool nonZeroOption(const char* text, int& value);

// One handler for SIGINT, SIGBUS, SIGFPE, SIGABRT, SIGTERM and SIGSEGV: it writes
// "Received signal <n>" and "exiting" to standard error with async-signal-safe calls and ends the
// process with the signal's number as status.
void installSignalExit();

// The shape of every flow tool's main: the signal handlers first, then a copy of the program name
// (the first argument), the options (the usage text and status 1 when they are wrong), the run.
template <class Settings>
int toolMain(int argc, char** argv, const char* name, bool (*parse)(int, char**, Settings&),
             void (*usage)(std::FILE*, const char*), int (*run)(const Settings&, const char*)) {
    installSignalExit();
    const std::string program = argc > 0 ? argv[0] : name;
    Settings settings;
    if (!parse(argc, argv, settings)) {
        usage(stderr, program.c_str());
        return 1;
    }
    return run(settings, program.c_str());
}

// Writes "exiting" to standard error after a fatal message; returns the status of every fatal end.
int fatalEnd();

// "<program>: Invalid flow count", the message of a count above the limit of its version.
void reportInvalidFlowCount(std::FILE* err, const char* program);

// The bind failure message of the receiving tools (the program name, then the error text).
inline constexpr char kBindFailed[] = "%s: bind() failed, %s\n";

// An IPv4 UDP socket bound to the port on all local addresses with the receive buffer size set.
// On failure writes the failed call's message to standard error (a bind failure in the given
// format) and returns an empty descriptor.
UniqueFd openReceiver(const char* program, std::uint16_t port, int socketBuffer,
                      const char* bindFailed = kBindFailed);

// Receives one datagram whole into the buffer; its length, or -1 after writing the recvfrom
// message. With flushWhenIdle, that stream is flushed before the call would wait, so what was
// printed is out whenever the tool waits and costs no write per datagram under load.
ssize_t receive(int fd, std::span<std::uint8_t> buffer, sockaddr_in& from, const char* program,
                std::FILE* flushWhenIdle = nullptr);

// The sender's address in dotted-quad form.
using AddressText = std::array<char, 16>;
AddressText addressText(const sockaddr_in& from);

using tallyx::ctimeText;
using tallyx::TimeText;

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
