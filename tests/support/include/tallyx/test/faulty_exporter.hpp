// What a faulty exporter sends, for the end-to-end tests of the sequence accounting (-L): each
// version's stream with its sequence numbers, some datagrams never sent, some sent twice, some
// after the next one, at fixed positions, and sent from several exporter addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tallyx::test {

// Which datagrams of a stream a fault hits, counting from 1: every gap-th is built but never sent
// (its sequence numbers are taken), every dup-th is sent twice, every swap-th is sent after the
// one that follows it. 0: none.
struct Faults {
    unsigned gap = 0;
    unsigned dup = 0;
    unsigned swap = 0;
};

// The first `n` datagrams of an exporter's stream of version 5, 7, 8 (scheme AS) or 9, in the
// order a sender with these faults sends them: full datagrams (30, 27 or 51 records; for version
// 9 one template and one data flowset), each sequence number the one the version's rule makes
// (flow_sequence advancing by the count, the version 9 packet sequence by one).
std::vector<std::vector<std::uint8_t>> faultyStream(std::uint16_t version, std::size_t n,
                                                    const Faults& faults);

// The records of one datagram of faultyStream (1 for version 9, whose numbers are packets).
std::uint32_t numbersPerDatagram(std::uint16_t version);

// Sends each stream from its own address on the loopback network (a socket bound to it), one
// datagram of each stream in turn, while any is left, to 127.0.0.1:port, never more than the
// receiving socket has room for. Keeps this thread on its processor, so that the datagrams arrive
// in the order sent.
struct ExporterStream {
    std::string address;
    std::vector<std::vector<std::uint8_t>> datagrams;
};
void sendInTurn(std::uint16_t port, const std::vector<ExporterStream>& streams);

}  // namespace tallyx::test

namespace tallyx::test {

// Two exporters at once: 127.0.0.1 sends the first 60 datagrams of each of versions 5, 7, 8 and
// 9 with every 10th lost, every 7th twice and every 13th after the next one (62 datagrams each),
// 127.0.0.2 sends 62 datagrams of each version without a fault; one datagram of each stream in
// turn, version after version.
std::vector<ExporterStream> twoExporters();
// What twoExporters' positions imply, one line per stream in the order first heard: the gaps at
// 10, 20, 30, 40 and 50 lost (60, the last, is never known to be), the 8 datagrams sent twice
// repeated, 13, 26, 39 and 52 late.
extern const char kTwoExportersReport[];

}  // namespace tallyx::test
