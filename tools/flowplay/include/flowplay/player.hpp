// flowplay: loads a recorded datafile into memory and sends its datagrams unchanged, in file
// order, to one receiver in bursts separated by a full pause; or streams a pcap or pcapng capture
// and sends the export datagrams in it, in bursts or at the capture's own timing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tallyx/datafile.hpp"
#include "tallyx/flowtool.hpp"

namespace tallyx::flowplay {

// The most records loaded and sent in one run.
inline constexpr int kMaxRecords = 10000;

struct Settings {
    std::string destination;  // -d, required
    std::string datafile;     // -f, required: a datafile or a capture
    std::uint16_t port = flowtool::kDefaultPort;
    int delay = 1000;  // milliseconds
    int burst = 10;
    int limit = kMaxRecords;  // -t lowered to kMaxRecords: the most records loaded from a datafile
    int flows = 0;            // -t as given, 0 when not: the most datagrams played from a capture
    int sendBuffer = flowtool::kDefaultSocketBuffer;
    int versionHint = 0;  // 9 marks a version 9 datafile; a capture needs none
    double factor = 0;    // -x, above 0: a capture at its own timing, this many times as fast
    std::optional<std::string> filter;  // -F: the capture's packets that count
};

// Reads the options "d:p:f:i:b:t:s:v:x:F:h", then lowers the limit to kMaxRecords and requires -d
// and -f; false when the usage text is due. A factor must be a number above 0.
bool parseOptions(int argc, char** argv, Settings& settings);
void printUsage(std::FILE* err, const char* program);

using Record = std::vector<std::uint8_t>;

// What the loader took from a datafile.
struct Loaded {
    enum class Outcome {
        ok,              // at least the first record, in `records`
        readFailed,      // the first record's length or version could not be read
        unknownVersion,  // the first record is not of a version the file can hold
        unknownScheme,   // the first record is version 8 with a scheme outside 1 to 14
        badLength,       // the first record's version 9 length is outside what a datagram can be
    };
    Outcome outcome = Outcome::readFailed;
    std::uint16_t version = 0;
    std::uint8_t scheme = 0;
    std::vector<Record> records;
    // What ended loading: the limit (`record`), the end of the file (`end`, or `cut`: a partial
    // record, kept only as the first one), or a failure that stopped it early (`readError`,
    // `badLength`), after which what came before is still played.
    datafile::ReadStatus stoppedBy = datafile::ReadStatus::end;
    int readErrno = 0;            // with readFailed or readError
    std::uint32_t badLength = 0;  // with badLength
};

// Loads up to `limit` records (at least the first one, whatever the limit). The first record
// fixes the version, the scheme and the size of every record; a first record that the file
// holds only in part counts, filled with zeros.
Loaded load(std::FILE* file, bool version9, int limit);

// Hands the records over in order, a burst at a time (all of them at once when the burst is not
// above 0), and pauses after every full burst, also after one that ends the run. False as soon
// as a burst could not be sent whole.
bool sendInBursts(const std::vector<Record>& records, int burst,
                  const std::function<bool(std::span<const Record>)>& sendBurst,
                  const std::function<void()>& pause);

// The most datagrams a capture plays with this -t: all of them without one, and like a datafile's
// limit, only the first with a negative one.
std::uint64_t captureLimit(int flows);

// The socket, loading or streaming, sending and the final lines; returns the exit status.
int run(const Settings& settings, const flowtool::ToolContext& context);

// The player has no signal handling: a signal ends it the platform's way, without its final line.
inline constexpr flowtool::Program<Settings> kProgram{"flowplay", flowtool::SignalUse::none,
                                                      parseOptions, printUsage, run};

}  // namespace tallyx::flowplay
