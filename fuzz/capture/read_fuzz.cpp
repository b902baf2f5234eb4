// Any file content through libpcap's offline reader (pcap or pcapng, from memory) and the header
// walk: nothing read outside a packet, every datagram an export datagram inside its packet, and
// every packet walked once more as each link type the walk knows.
#include <pcap/dlt.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "tallyx/capture/reader.hpp"
#include "tallyx/capture/walk.hpp"

namespace {

using namespace tallyx::capture;

void check(Verdict v, const Datagram& d, std::span<const std::uint8_t> captured) {
    if (v != Verdict::datagram && v != Verdict::notExport) {
        return;
    }
    const bool inside = d.payload.empty() ||
                        (d.payload.data() >= captured.data() &&
                         d.payload.data() + d.payload.size() <= captured.data() + captured.size());
    if (!inside || isExportDatagram(d.payload) != (v == Verdict::datagram)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::vector<std::uint8_t> bytes(data, data + size);
    tallyx::UniqueFile file(fmemopen(bytes.data(), bytes.size(), "r"));
    if (!file) {
        return 0;
    }
    Reader reader;
    if (!reader.open(std::move(file))) {
        return 0;
    }
    Packet p;
    for (int i = 0; i < 1000 && reader.next(p) == Reader::Next::packet; ++i) {
        check(p.verdict, p.datagram, p.captured);
        for (const int linkType :
             {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW, DLT_IPV4, DLT_IPV6}) {
            Datagram d;
            check(walk(linkType, p.captured, p.originalLength, d), d, p.captured);
        }
    }
    return 0;
}
