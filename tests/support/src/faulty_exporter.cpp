// A faulty exporter's streams for the tests of the sequence accounting.
#include "tallyx/test/faulty_exporter.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx::test {

using classic::Field;

// For the fixed-record versions this is also the record count that datagramAt gives each datagram,
// so the sequence number advances by records. Version 9 advances by one per packet. Any other
// version throws.
std::uint32_t numbersPerDatagram(std::uint16_t version) {
    switch (version) {
        case 5:
            return 30;
        case 7:
            return 27;
        case 8:
            return 51;
        case 9:
            return 1;
        default:
            throw std::invalid_argument("no sequenced stream of version " +
                                        std::to_string(version));
    }
}

namespace {

std::vector<std::uint8_t> datagramAt(std::uint16_t version, std::size_t position) {
    // Position p carries sequence p × numbersPerDatagram; for version 5, position 4 carries 120.
    const std::uint32_t sequence =
        static_cast<std::uint32_t>(position) * numbersPerDatagram(version);
    if (version == 9) {
        // Template 256 has two 4-byte fields, so the 16 bytes of the position's value form two
        // records.
        return V9Builder()
            .sequence(sequence)
            .templates({{256, {{1, 4}, {2, 4}}}})
            .flowset(256, std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(position)))
            .bytes();
    }
    // Version 8 uses scheme 1 and the others scheme 0. Step 0 makes dPkts 1 in every record.
    ClassicBuilder b(version, numbersPerDatagram(version), version == 8 ? 1 : 0);
    b.header(Field::flow_sequence, sequence).each(Field::dPkts, 1, 0);
    return b.bytes();
}

}  // namespace

std::vector<std::vector<std::uint8_t>> faultyStream(std::uint16_t version, std::size_t n,
                                                    const Faults& faults) {
    // Counts are 1-based: with every = 10, positions 9, 19, … are hit. 0 turns a fault off.
    const auto hits = [](unsigned every, std::size_t k) { return every != 0 && k % every == 0; };
    std::vector<std::size_t> order;
    for (std::size_t p = 0; p < n; ++p) {
        // The gap is checked first, so a dropped position is never duplicated. With n = 60, gap 10
        // and dup 7: 6 positions are dropped and 8 duplicated, giving 60 − 6 + 8 = 62 datagrams.
        if (hits(faults.gap, p + 1)) {
            continue;
        }
        order.push_back(p);
        if (hits(faults.dup, p + 1)) {
            order.push_back(p);
        }
    }
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        // A hit position changes places with the one after it, unless that one is its own
        // duplicate. With swap 13 that happens at positions 12, 25, 38 and 51.
        if (hits(faults.swap, order[i] + 1) && order[i + 1] != order[i]) {
            std::swap(order[i], order[i + 1]);
            ++i;  // the one swapped behind is not swapped again
        }
    }
    std::vector<std::vector<std::uint8_t>> out;
    for (const std::size_t p : order) {
        out.push_back(datagramAt(version, p));
    }
    return out;
}

namespace {

// Waits until the receiver has room again: a tool busy elsewhere on a loaded machine must not
// lose datagrams that a test counts.
void awaitRoom(std::uint16_t port) {
    // Polls the queue every millisecond while it holds more than 32 KiB, and gives up after 60 s.
    // When no socket has the port, udpReceiveQueue returns −1, which ends the wait at once.
    constexpr long kRoom = 32 * 1024;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (udpReceiveQueue(port) > kRoom) {
        if (std::chrono::steady_clock::now() > giveUp) {
            throw std::runtime_error("the receiver on port " + std::to_string(port) +
                                     " takes no more datagrams");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

// Pins the thread to its current CPU and opens one socket per distinct source address, which
// streams sharing that address reuse. It sends round-robin: the i-th datagram of each stream in
// list order, and a shorter stream simply drops out once it is used up. Before each send it waits
// for room at the receiver.
void sendInTurn(std::uint16_t port, const std::vector<ExporterStream>& streams) {
    stayOnThisCpu();
    std::map<std::string, std::unique_ptr<UdpSocket>> sockets;
    std::size_t longest = 0;
    for (const ExporterStream& s : streams) {
        auto& socket = sockets[s.address];
        if (!socket) {
            socket = std::make_unique<UdpSocket>(s.address);
        }
        longest = std::max(longest, s.datagrams.size());
    }
    for (std::size_t i = 0; i < longest; ++i) {
        for (const ExporterStream& s : streams) {
            if (i < s.datagrams.size()) {
                awaitRoom(port);
                sockets[s.address]->sendTo(port, s.datagrams[i]);
            }
        }
    }
}

}  // namespace tallyx::test

namespace tallyx::test {

std::vector<ExporterStream> twoExporters() {
    std::vector<ExporterStream> streams;
    for (const std::uint16_t version : {5, 7, 8, 9}) {
        // The faulty stream's 60 positions and the clean stream's 62 both come to 62 datagrams.
        streams.push_back(
            {"127.0.0.1", faultyStream(version, 60, {.gap = 10, .dup = 7, .swap = 13})});
        streams.push_back({"127.0.0.2", faultyStream(version, 62, {})});
    }
    return streams;
}

// Each lost figure equals five dropped datagrams times numbersPerDatagram: 5 × 30 = 150, 5 × 27 =
// 135, 5 × 51 = 255, and 5 packets for version 9. The sixth gap, at the last position, has nothing
// after it. The 8 duplicates and 4 late datagrams match the dup and swap hits.
const char kTwoExportersReport[] =
    "sequence 127.0.0.1 version 5 engine 0/0: 62 datagrams, 150 records lost, 8 duplicates, 4 "
    "late, 0 restarts\n"
    "sequence 127.0.0.2 version 5 engine 0/0: 62 datagrams, 0 records lost, 0 duplicates, 0 "
    "late, 0 restarts\n"
    "sequence 127.0.0.1 version 7: 62 datagrams, 135 records lost, 8 duplicates, 4 late, 0 "
    "restarts\n"
    "sequence 127.0.0.2 version 7: 62 datagrams, 0 records lost, 0 duplicates, 0 late, 0 "
    "restarts\n"
    "sequence 127.0.0.1 version 8 engine 0/0: 62 datagrams, 255 records lost, 8 duplicates, 4 "
    "late, 0 restarts\n"
    "sequence 127.0.0.2 version 8 engine 0/0: 62 datagrams, 0 records lost, 0 duplicates, 0 "
    "late, 0 restarts\n"
    "sequence 127.0.0.1 version 9 source 0: 62 datagrams, 5 packets lost, 8 duplicates, 4 late, "
    "0 restarts\n"
    "sequence 127.0.0.2 version 9 source 0: 62 datagrams, 0 packets lost, 0 duplicates, 0 late, "
    "0 restarts\n";

}  // namespace tallyx::test
