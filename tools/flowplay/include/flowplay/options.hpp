// flowplay's command line and texts: the settings a run takes, the options that fill them, the
// usage text and every message the player writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "tallyx/flowtool.hpp"

namespace tallyx::flowplay {

// The longest datafile name taken.
inline constexpr std::size_t kMaxDatafileName = 1023;

struct Settings {
    std::string destination;  // -d, required
    std::string datafile;     // -f, required: a datafile or a capture
    std::uint16_t port = flowtool::kDefaultPort;
    int delay = 1000;  // milliseconds
    int burst = 10;
    int flows = 0;  // -t as given; 0 without it (see mostDatagrams)
    int sendBuffer = flowtool::kDefaultSocketBuffer;
    int versionHint = 0;  // 9 marks a version 9 datafile; a capture needs none
    double factor = 0;    // -x, above 0: a capture at its own timing, this many times as fast
    std::optional<std::string> filter;  // -F: the capture's packets that count
    // -S: the source address of a datafile's datagrams, or of a capture's first exporter (the
    // next exporters' from the addresses after it); without it, the socket's own address.
    std::optional<std::string> source;
};

// The most datagrams a run sends with this -t: all of them without one, only the first with a
// negative one. A datafile loads kMaxRecords (loader.hpp) at most besides.
std::uint64_t mostDatagrams(int flows);

// Reads the options "d:p:f:i:b:t:s:v:x:F:S:h" and requires -d and -f; false when the usage text is
// due. A factor must be a number above 0.
bool parseOptions(int argc, char** argv, Settings& settings);
void printUsage(std::FILE* err, const char* program);

// The player's messages; those it shares with the other tools are flowtool's.
inline constexpr char kInvalidDestination[] = "%s: Invalid destination IP address %s\n";
inline constexpr char kInvalidSource[] = "%s: Invalid source IP address %s\n";
inline constexpr char kFamiliesDiffer[] =
    "%s: Source address %s and destination address %s are not of the same IP version\n";
inline constexpr char kCannotSendFrom[] = "%s: Cannot send from source address %s, %s\n";
inline constexpr char kNoSourceLeft[] = "%s: No source address is left for exporter %s\n";
inline constexpr char kDatafileNameTooLong[] = "%s: Datafile name longer than %zu characters\n";
inline constexpr char kReading[] = "\nReading datafile %s\n";
inline constexpr char kFopenFailed[] = "%s: fopen() failed, %s\n";
inline constexpr char kFreadFailed[] = "%s: fread() failed, %s\n";
inline constexpr char kEndOfFile[] = "end of file";
inline constexpr char kUnknownVersion[] =
    "%s: Read datagram with unknown or invalid version number\n";
inline constexpr char kUnknownScheme[] =
    "%s: Read version 8 datagram with unknown aggregation scheme %u\n";
inline constexpr char kBadLength[] = "%s: Invalid version 9 record length %u\n";
inline constexpr char kMaximum[] = "\nMaximum number of flows can be sent at one time is %i\n";
inline constexpr char kSending[] = "\nSending version %u data\n";
inline constexpr char kErrno[] = "%d\n";
inline constexpr char kSendtoFailed[] = "%s: sendto() failed, %s\n";
inline constexpr char kFcloseFailed[] = "%s: fclose() failed, %s\n";
inline constexpr char kCloseFailed[] = "%s: close() failed, %s\n";
inline constexpr char kFinal[] = "started at: %s, ended at: %s, %d flows sent.\n";
// A capture's texts.
inline constexpr char kReadingCapture[] = "\nReading capture %s\n";
inline constexpr char kCaptureOnly[] = "%s: -x and -F apply to a capture, not to a datafile\n";
inline constexpr char kPcapOpenFailed[] = "%s: pcap_fopen_offline() failed, %s\n";
inline constexpr char kPcapFilterFailed[] = "%s: pcap_compile() failed, %s\n";
inline constexpr char kPcapReadFailed[] = "%s: pcap_next_ex() failed, %s\n";
inline constexpr char kSendingCapture[] = "\nSending captured data\n";
inline constexpr char kSendingCaptureTimed[] = "\nSending captured data at %g times its speed\n";
inline constexpr char kCaptureFinal[] =
    "started at: %s, ended at: %s, %llu flows sent, %llu packets skipped.\n";
inline constexpr char kCaptureSkipped[] =
    "skipped: %llu cut by the snap length, %llu IP fragments, %llu not UDP, %llu not export "
    "datagrams, %llu with bad headers, %llu of an unknown link type.\n";

}  // namespace tallyx::flowplay
