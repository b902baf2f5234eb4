// What the command line of pktsynth sets, with the program's defaults: one value that the run
// takes as it is.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "pktsynth/record_values.hpp"
#include "pktsynth/v9/templates.hpp"

namespace tallyx::pktsynth {

inline constexpr std::uint32_t kDefaultBurst = 10;
inline constexpr std::uint32_t kDefaultIntervalMs = 1000;
inline constexpr std::int32_t kDefaultSendBuffer = 90000;

// The destination before -d and -p: an IPv4 socket address with port 0 and address 0.
inline constexpr sockaddr_in kUnsetDestination = [] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    return a;
}();

struct Settings {
    // Destination of every datagram: family, port and address in network byte order (-d, -p).
    sockaddr_in DestAddr = kUnsetDestination;
    std::uint16_t Version = 0;                                    // -v
    std::uint32_t packets = 0;                                    // -f
    std::uint32_t burst = kDefaultBurst;                          // -b
    std::uint32_t intervalMs = kDefaultIntervalMs;                // -i
    int OverrunCheck = 1;                                         // -o turns it off
    std::uint32_t UniqueRecordCount = kDefaultUniqueRecordCount;  // -e
    std::uint32_t router_sc = 0;                                  // -r, as a number
    std::int32_t sendBufferSize = kDefaultSendBuffer;             // -s
    std::uint8_t aggType = 0;           // -a: the version 8 scheme code, 0 for none
    std::int32_t byteCount = 0;         // -n; above 0 it replaces dOctets
    int v9TemplateSpecified = 0;        // -t was given
    int v9OptionTemplateSpecified = 0;  // -O was given
    TemplateSet templates;              // of every -t and -O file, in order
    std::string outputFileName;         // -F, empty for none
};

}  // namespace tallyx::pktsynth
