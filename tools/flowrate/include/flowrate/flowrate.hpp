// flowrate: receives a given number of Tallyx export datagrams on a UDP port and prints their
// average arrival rates.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>

#include "tallyx/flowtool.hpp"
#include "tallyx/received.hpp"
#include "tallyx/receiver.hpp"
#include "tallyx/signals.hpp"

namespace tallyx::flowrate {

struct Settings {
    std::uint16_t port = flowtool::kDefaultPort;
    std::int32_t count = 100;  // datagrams to receive; a negative count receives none
    int socketBuffer = flowtool::kDefaultSocketBuffer;
    bool json = false;      // -j: the times and figures as JSON lines
    bool sequence = false;  // -L: sequence accounting, reported at the end
};

// Reads the options "p:c:s:hjL"; false when the usage text is due.
bool parseOptions(int argc, char** argv, Settings& settings);
void printUsage(std::FILE* err, const char* program);

// The counters of a run: every accepted datagram, the records its header counts, and the packets
// of those records.
class Tally {
  public:
    Tally(std::FILE* err, const char* program) : err_(err), program_(program) {}

    // Counts one datagram; false after writing the message of a datagram that ends the run.
    bool add(Received& datagram);

    // 32-bit signed counters; the sums wrap modulo 2^32.
    std::int32_t datagramsSeen() const { return static_cast<std::int32_t>(datagrams_); }
    std::int32_t flowsSeen() const { return static_cast<std::int32_t>(flows_); }
    std::int32_t packetsSeen() const { return static_cast<std::int32_t>(packets_); }

  private:
    std::FILE* err_;
    const char* program_;
    std::uint32_t datagrams_ = 0;
    std::uint32_t flows_ = 0;
    std::uint32_t packets_ = 0;
};

// The averages of a run, in single precision.
struct Rates {
    float datagramsPerSec;
    float flowsPerDatagram;
    float packetsPerFlow;
};

// Divides by the count setting, which a finished run has seen, and by the whole seconds elapsed.
Rates averages(std::int32_t count, std::int32_t flowsSeen, std::int32_t packetsSeen,
               std::int64_t elapsedSecs);
void printResult(std::FILE* out, std::uint16_t port, const Rates& rates);

// Whole seconds since the epoch: of the kernel's arrival time given, or of now when given none.
// The run starts when the socket is ready and ends when the last datagram counted arrived (now,
// when the count receives none).
using Clock = std::function<std::int64_t(const timespec* arrival)>;

// Counts the datagrams of an open socket (one that reports arrival times) and prints the times and
// the result to `out`; returns the exit status. With `signals`, a signal it caught ends the count
// in order (with -L the report is printed).
int measure(const Settings& settings, const char* program, flowtool::Receiver& receiver,
            const Clock& now, std::FILE* out, const SignalCatch* signals = nullptr);

// Opens the socket and measures by the system clock onto standard output.
int run(const Settings& settings, const flowtool::ToolContext& context);

inline constexpr flowtool::Program<Settings> kProgram{"flowrate", flowtool::SignalUse::exitAtOnce,
                                                      parseOptions, printUsage, run};

}  // namespace tallyx::flowrate
