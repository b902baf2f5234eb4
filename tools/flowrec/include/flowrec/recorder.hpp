// flowrec: receives export datagrams on a UDP port and appends each, as a datafile record, to the
// datafile of its sender, until every sender heard from has given the count asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tallyx/flowtool.hpp"
#include "tallyx/received.hpp"

namespace tallyx::flowrec {

struct Settings {
    std::uint16_t port = flowtool::kDefaultPort;
    int count = 10;  // datagrams per sender; negative: until a signal
    std::string directory = ".";
    int socketBuffer = flowtool::kDefaultSocketBuffer;
    std::string captureFile;  // -w: also write every recorded datagram to this capture
    bool sequence = false;    // -L: sequence accounting of what was recorded, at the end
};

// Reads the options "p:c:s:d:w:hL"; false when the usage text is due.
bool parseOptions(int argc, char** argv, Settings& settings);
void printUsage(std::FILE* err, const char* program);

// What the recorder makes of a datagram, from its version, its count and (version 8) its scheme.
// Bytes the datagram lacks read as zeros.
struct Check {
    enum class Verdict { record, countAboveLimit, unknownVersion, unknownScheme };
    Verdict verdict = Verdict::unknownVersion;
    std::uint16_t version = 0;
    std::uint8_t scheme = 0;     // version 8 only
    std::size_t recordSize = 0;  // the fixed record size; 0 for version 9 (length-prefixed)
};
Check checkDatagram(const Received& datagram);

// The socket, the recording loop and the finish; returns the exit status. A signal caught by the
// context's catch finishes the run.
int run(const Settings& settings, const flowtool::ToolContext& context);

inline constexpr flowtool::Program<Settings> kProgram{"flowrec", flowtool::SignalUse::catchInLoop,
                                                      parseOptions, printUsage, run};

}  // namespace tallyx::flowrec
