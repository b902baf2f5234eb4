// The datagram source: the builder of the run's version for each datagram, the exporters in turn.
#include "pktsynth/datagram_source.hpp"

#include <algorithm>

namespace tallyx::pktsynth {

namespace {

// The exporters that send at all: one datagram each in turn, so none after the run's last
// datagram (settings not yet checked may have no count of datagrams).
std::size_t sendingExporters(std::uint32_t count, std::uint32_t packets) {
    const std::size_t n = packets == 0 ? count : std::min(count, packets);
    return std::max<std::size_t>(n, 1);
}

}  // namespace

DatagramSource::DatagramSource(const Settings& s, const Exporters& exporters)
    : Version(s.Version),
      optionPackets(s.v9OptionTemplateSpecified != 0),
      aggType(s.aggType),
      classic_(s.UniqueRecordCount, initData(s.router_sc, s.byteCount), s.aggType),
      v9_(s.templates, s.UniqueRecordCount),
      exporters_(sendingExporters(exporters.count, s.packets)),
      first_(exporters.first),
      nextSource_(exporters.first.value_or(IpAddress{})) {}

Outcome DatagramSource::start(std::FILE* out) {
    if (Version == 9 && !optionPackets) {
        return v9_.setupV9(out);
    }
    return {};
}

std::size_t DatagramSource::cutInLastRecord(std::size_t length) const {
    std::size_t recordBytes = 0;
    std::size_t after = 0;  // bytes after the last record
    if (Version == 9) {
        const TemplateEngine::LastRecord last = v9_.lastRecord(optionPackets);
        recordBytes = last.bytes;
        after = last.padding;
    } else if (const classic::VersionInfo* v = classic::versionInfo(Version); v != nullptr) {
        const classic::Scheme* scheme = classic::scheme(aggType);
        recordBytes = Version == 8 && scheme != nullptr ? scheme->record->size : v->recordSize();
        const std::size_t count =
            Version == 8 && scheme != nullptr ? scheme->maxCount : v->maxCount;
        // A version 8 datagram goes out at the largest size, zeros after the records.
        after = length - v->headerSize() - count * recordBytes;
    }
    return length - after - recordBytes / 2;
}

Outcome DatagramSource::buildOne(std::span<std::uint8_t, kMaxDatagramBytes> buffer,
                                 std::size_t& length) {
    if (Outcome o = build(exporters_[turn_], buffer, length); !o.done()) {
        return o;
    }
    // The next exporter's turn: one address further on, or the first again.
    if (++turn_ == exporters_.size()) {
        turn_ = 0;
        nextSource_ = first_.value_or(IpAddress{});
    } else if (first_) {
        nextSource_ = *nextSource_.plus(1);
    }
    return {};
}

Outcome DatagramSource::build(Exporter& e, std::span<std::uint8_t, kMaxDatagramBytes> buffer,
                              std::size_t& length) {
    switch (Version) {
        case 1:
            classic_.buildPak_v1(buffer.first<kV1FlowBytes>(), unix_secs);
            length = kV1FlowBytes;
            return {};
        case 5:
            classic_.buildPak_v5(buffer.first<kV5FlowBytes>(), unix_secs, e.v5FlowSequence);
            length = kV5FlowBytes;
            return {};
        case 7:
            classic_.buildPak_v7(buffer.first<kV7FlowBytes>(), unix_secs, e.v7FlowSequence);
            length = kV7FlowBytes;
            return {};
        case 8:
            classic_.buildPak_v8(buffer.first<kV8FlowBytes>(), unix_secs, e.v8FlowSequence);
            length = kV8FlowBytes;
            return {};
        default:
            if (optionPackets) {
                return v9_.buildOptionPak_v9(buffer, length, unix_secs, e.v9PackageSequence);
            }
            return v9_.buildPak_v9(buffer, length, unix_secs, e.v9PackageSequence);
    }
}

}  // namespace tallyx::pktsynth
