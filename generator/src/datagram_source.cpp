// The datagram source: the builder of the run's version for each datagram in turn.
#include "pktsynth/datagram_source.hpp"

namespace tallyx::pktsynth {

DatagramSource::DatagramSource(const Settings& s)
    : Version(s.Version),
      optionPackets(s.v9OptionTemplateSpecified != 0),
      classic_(s.UniqueRecordCount, initData(s.router_sc, s.byteCount), s.aggType),
      v9_(s.templates, s.UniqueRecordCount) {}

Outcome DatagramSource::start(std::FILE* out) {
    if (Version == 9 && !optionPackets) {
        return v9_.setupV9(out);
    }
    return {};
}

Outcome DatagramSource::buildOne(std::span<std::uint8_t, kMaxDatagramBytes> buffer,
                                 std::size_t& length) {
    Exporter& e = exporter_;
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
