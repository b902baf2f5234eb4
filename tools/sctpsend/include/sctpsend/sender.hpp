// sctpsend: its settings, the command line and the run: what to send where, and the sending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tallyx/ip_address.hpp"

namespace tallyx::sctpsend {

// Each association holds a socket of its own.
inline constexpr long kMostAssociations = 100000;

struct Settings {
    std::string host = "127.0.0.1";  // IPv4 or IPv6
    int port = -1;
    long count = 1;  // messages in all; 0 opens and closes the associations without data
    std::vector<int> sizes{100};
    std::vector<int> streams{0};
    int assocs = 1;
    // Association i goes from this address plus i (consecutive exporters); none: from the
    // address the system chooses, all of them.
    std::optional<IpAddress> source;
    double rate = 0;        // messages per second; 0: as fast as they go
    std::string file;       // a recorded datafile: its records are the messages, in file order
    bool version9 = false;  // the datafile holds version 9 records
    bool countGiven = false;
};

// The records of a recorded datafile, in file order; an error text when it cannot be read whole.
struct Records {
    std::vector<std::vector<std::uint8_t>> records;
    std::string error;
};
Records readRecords(const std::string& path, bool version9);

// The settings, or nothing when the usage text is due.
std::optional<Settings> parseArgs(int argc, const char* const* argv);

inline constexpr char kUsage[] =
    R"(usage: sctpsend -port port [ -host address ] [ -count messages ] [ -size bytes[,bytes...] ] [ -streams n[,n...] ] [ -assocs n ] [ -source address ] [ -rate messages-per-second ] [ -file datafile [ -v9 ] ]
)";

// Sends everything and reports on standard output; returns the exit status.
int run(const Settings& settings);

}  // namespace tallyx::sctpsend
