// What the command line of pktsynth sets, with the program's defaults: one value that the run
// takes as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pktsynth/record_values.hpp"
#include "pktsynth/v9/templates.hpp"
#include "tallyx/ip_address.hpp"

namespace tallyx::pktsynth {

inline constexpr std::uint32_t kDefaultBurst = 10;
inline constexpr std::uint32_t kDefaultIntervalMs = 1000;
inline constexpr std::int32_t kDefaultSendBuffer = 90000;

// The most exporters a run may speak as (-E): as many addresses as 127.0.0.0/8 holds.
inline constexpr std::int32_t kMaxExporters = 1 << 24;

// The faults that -X injects on purpose.
enum class FaultKind : std::uint8_t {
    gap,      // built, takes its sequence numbers, never sent
    dup,      // sent twice
    swap,     // sent after the next datagram
    cut,      // cut in the middle of its last record
    count,    // a header count one above what it carries
    version,  // an unknown version number
    // Version 9 only:
    notemplate,  // a data flowset whose template was never sent
    retemplate,  // a template id sent again with another field list
    overlength,  // a flowset length past the packet's end
    zerofield,   // a template field of length 0
};

// One fault of -X: it hits datagram k of the run (counting from 1) when k is a multiple of every.
struct FaultSpec {
    FaultKind kind;
    std::uint32_t every;
};

struct Settings {
    // Destination of every datagram (DestAddr): the address of -d, IPv4 0.0.0.0 until given, and
    // the port of -p (host order).
    IpAddress destination;
    std::uint16_t port = 0;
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
    // -E: exporters that send in turn, each datagram from the next; without -E and -S one
    // exporter sends from the socket's own address.
    std::optional<std::int32_t> exporters;
    // -S: the source address of the first exporter; the others follow it one by one.
    std::optional<IpAddress> firstSource;
    // -X: the faults to inject, in the order given; none without -X.
    std::vector<FaultSpec> faults;
};

}  // namespace tallyx::pktsynth
