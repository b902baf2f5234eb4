// The datagrams of a run, one after the other: the record values, each exporter's sequences, and
// the builders of the run's version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "pktsynth/classic_builders.hpp"
#include "pktsynth/outcome.hpp"
#include "pktsynth/settings.hpp"
#include "pktsynth/v9/engine.hpp"
#include "tallyx/ip_address.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::pktsynth {

// The largest datagram of any version: a version 9 packet.
inline constexpr std::size_t kMaxDatagramBytes = v9::kMaxPacket;

// The exporters a run speaks as: count of them, taking turns one datagram each, with consecutive
// source addresses from first. Without a first address the run names no sources: its one
// exporter sends from the socket's own address.
struct Exporters {
    std::uint32_t count = 1;
    std::optional<IpAddress> first;  // first.plus(count - 1) must exist
};

class DatagramSource {
  public:
    // Takes from the settings what the datagrams are made of: the version, the record values, the
    // templates; the exporters take turns.
    explicit DatagramSource(const Settings& settings, const Exporters& exporters = {});
    DatagramSource(const DatagramSource&) = delete;
    DatagramSource& operator=(const DatagramSource&) = delete;

    // What comes before the run opens its socket: for version 9 data templates, the sizing of the
    // packets and its summary line on out (setupV9), or the error that stops the run.
    Outcome start(std::FILE* out);
    // The export time of the datagrams built from now on.
    void setUnixSecs(std::uint32_t secs) { unix_secs = secs; }
    // Builds the next datagram of the run into the buffer given and puts its length in length.
    // The buffer must start zero-filled and serve this run only (see ClassicRecords); only
    // version 9 can stop, with the error that ends the run.
    Outcome buildOne(std::span<std::uint8_t, kMaxDatagramBytes> buffer, std::size_t& length);
    // The length of a datagram of this run of the given length cut in the middle of its last
    // record: up to the start of that record and half its bytes, rounded up (-X cut).
    std::size_t cutInLastRecord(std::size_t length) const;
    // Whether every datagram leaves from its exporter's own source address.
    bool namesSources() const { return first_.has_value(); }
    // The source address of the exporter whose turn is next (when the run names sources).
    const IpAddress& nextSource() const { return nextSource_; }

  private:
    // The sequences of one exporter, one per version, each from 0: the sequence number of the
    // next datagram's first record for versions 5, 7 and 8, of the next packet for version 9.
    // The record values go on from datagram to datagram whichever exporter sends it.
    struct Exporter {
        std::uint32_t v5FlowSequence = 0;
        std::uint32_t v7FlowSequence = 0;
        std::uint32_t v8FlowSequence = 0;
        std::uint32_t v9PackageSequence = 0;
    };

    // The next datagram of the run's version, with the exporter's sequences.
    Outcome build(Exporter& e, std::span<std::uint8_t, kMaxDatagramBytes> buffer,
                  std::size_t& length);

    const std::uint16_t Version;
    const bool optionPackets;  // version 9 sends option templates (-O), not data templates
    const std::uint8_t aggType;
    // Export time: set before the first datagram and at the start of each burst.
    std::uint32_t unix_secs = 0;
    ClassicRecords classic_;
    TemplateEngine v9_;
    // One entry per exporter that sends in the run (at most one per datagram), taking turns.
    std::vector<Exporter> exporters_;
    std::size_t turn_ = 0;
    const std::optional<IpAddress> first_;
    IpAddress nextSource_;
};

}  // namespace tallyx::pktsynth
