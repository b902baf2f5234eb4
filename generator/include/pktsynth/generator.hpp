// The state of one pktsynth run and everything that works on it: the settings of the command
// line, the current record values and sequences, the datagram buffers and the version 9 template
// lists, with the builders and senders of every version. One object lives for the whole run; no
// two objects share anything, so a test makes a fresh one per case.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <span>
#include <string_view>

#include "pktsynth/classic_builders.hpp"
#include "pktsynth/outcome.hpp"
#include "pktsynth/record_values.hpp"
#include "pktsynth/v9/flowsets.hpp"
#include "pktsynth/v9/templates.hpp"

namespace tallyx::pktsynth {

inline constexpr std::uint32_t kDefaultBurst = 10;
inline constexpr std::uint32_t kDefaultIntervalMs = 1000;
inline constexpr std::int32_t kDefaultSendBuffer = 90000;
// The -F file name: up to 254 characters.
inline constexpr std::size_t kOutputFileNameSize = 255;

// What the command line sets besides the values of the system's own names, with the defaults of
// the program.
struct Settings {
    std::uint16_t Version = 0;
    std::uint32_t packets = 0;                         // -f
    std::uint32_t burst = kDefaultBurst;               // -b
    std::uint32_t intervalMs = kDefaultIntervalMs;     // -i
    std::int32_t sendBufferSize = kDefaultSendBuffer;  // -s
    std::int32_t byteCount = 0;                        // -n; above 0 it replaces dOctets
};

// The destination before -d and -p: an IPv4 socket address with port 0 and address 0.
inline constexpr sockaddr_in kUnsetDestination = [] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    return a;
}();

// How version 9 data packets come out, as setupV9 prints it.
struct V9Sizing {
    std::size_t templates = 0;
    std::int32_t flowsPerFlowset = 0;
    std::size_t packetBytes = 0;
};

class Generator {
  public:
    Generator() = default;
    // The record generators point at the templates of this object.
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;

    // --- Command line and run control ---

    // Reads the options in command-line order into this object, reading template files as they
    // come; usage for a bad command line, an error for a template file fault.
    Outcome parseOptions(int argc, char** argv);
    // The start-up checks in their order: the first that fails gives its error.
    Outcome checkSettings() const;
    // Sets up the socket and the timer, sends the datagrams in paced bursts, prints the elapsed
    // time. Leaves the timer's signal blocked: the end of the run is the end of the program.
    Outcome run();
    // Builds and sends one datagram of the run's version on sock; version 9 packets go to file
    // instead when it is not null.
    Outcome sendOne(int sock, std::FILE* file);

    // --- Record values ---

    // Sets every current value to its starting value; router_sc keeps the -r address.
    void initData();
    // --- Versions 1, 5, 7 and 8 ---

    // Fill the datagram given: header, then the largest count of records, stepping the values
    // after each record. The pad and reserved fields are never written: the datagram must start
    // zero-filled and, for version 8, be used for one scheme only. buildPak_v8 fills nothing
    // unless aggType names a scheme.
    void buildPak_v1(std::span<std::uint8_t, kV1FlowBytes> datagram);
    void buildPak_v5(std::span<std::uint8_t, kV5FlowBytes> datagram);
    void buildPak_v7(std::span<std::uint8_t, kV7FlowBytes> datagram);
    void buildPak_v8(std::span<std::uint8_t, kV8FlowBytes> datagram);

    // Build into the version's own buffer, then send all of it on sock to DestAddr.
    Outcome sendPak_v1(int sock);
    Outcome sendPak_v5(int sock);
    Outcome sendPak_v7(int sock);
    Outcome sendPak_v8(int sock);

    // --- Version 9 ---

    // Reads a template file into the template and record generator lists; a file that cannot be
    // opened reads as empty. The error names the line and the file on a grammar fault.
    Outcome readTemplateDef(const char* fileName);
    // The same for file content; fileName only goes into the messages. What was added before a
    // fault stays in the lists.
    Outcome readTemplateText(std::string_view content, std::string_view fileName);
    // How data packets of the data templates (at least one, each with a field) come out, or the
    // error that stops the run.
    Outcome sizeV9DataPackets(V9Sizing& sizing) const;
    // Sizes data packets and writes the summary line to out.
    Outcome setupV9(std::FILE* out);
    // Builds one data (respectively option) packet and sends it on sock to DestAddr, or writes it
    // to file when file is not null.
    Outcome sendPak_v9(int sock, std::FILE* file);
    Outcome sendOptionPak_v9(int sock, std::FILE* file);

    // --- Settings ---

    Settings settings;
    // Destination of every datagram: family, port and address in network byte order (-d, -p).
    sockaddr_in DestAddr = kUnsetDestination;
    // Whether a timer overrun ends the run (-o turns it off).
    int OverrunCheck = 1;
    // Records in one cycle of the varying values (-e).
    std::uint32_t UniqueRecordCount = kDefaultUniqueRecordCount;
    // The version 8 aggregation scheme code (-a), 0 for none.
    std::uint8_t aggType = 0;
    // -t and -O were given; the -F file name (empty: none).
    int v9TemplateSpecified = 0;
    int v9OptionTemplateSpecified = 0;
    char outputFileName[kOutputFileNameSize] = {};

    // --- Record values, header values and sequences ---

    // The values the next record carries; router_sc is set from -r while the options are read.
    FlowValues flowData = kStartingValues;
    // The place of the next record in the cycle; one counter serves every version.
    std::uint32_t recordIndex = 0;
    // Export time: set before the first datagram and at the start of each burst.
    std::uint32_t unix_secs = 0;
    // Sequence number of the next datagram's first record, one counter per version.
    std::uint32_t v5FlowSequence = 0;
    std::uint32_t v7FlowSequence = 0;
    std::uint32_t v8FlowSequence = 0;
    // Sequence number of the next version 9 packet.
    std::uint32_t v9PackageSequence = 0;

    // --- Datagram buffers of versions 1 to 8, zero-filled at start ---

    std::array<std::uint8_t, kV1FlowBytes> v1flow{};
    std::array<std::uint8_t, kV5FlowBytes> v5flow{};
    std::array<std::uint8_t, kV7FlowBytes> v7flow{};
    std::array<std::uint8_t, kV8FlowBytes> v8flow{};

    // --- Version 9 templates ---

    // Every template read, in file order. A deque never moves what it holds when it grows, so the
    // record generators can keep pointing at their templates.
    std::deque<DataTemplate> dataTemplates;
    std::deque<OptionTemplate> optionTemplates;
    // The i-th generator writes records of the i-th template of the same kind.
    std::deque<V9Data> v9DataRecords;
    std::deque<OptionData> optionDataRecords;
    // Records in every data flowset of every data packet; 0 until setupV9 has run.
    std::int32_t dataFlowsPerV9FlowsetWithTemplatesInPacket = 0;

  private:
    Outcome sendDatagram(int sock, std::span<const std::uint8_t> datagram) const;
    // The header values of the next version 9 packet, taking its sequence number.
    v9::PacketHeader nextV9Header();
};

}  // namespace tallyx::pktsynth
