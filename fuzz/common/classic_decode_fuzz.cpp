// Any bytes through the fixed-record decoder: every record read must lie inside the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tallyx/classic.hpp"

// Every record the decoder reports present is walked, and each field of the record and the header
// is read so the sanitizer checks each access.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tallyx::classic;
    const std::vector<std::uint8_t> datagram(data, data + size);
    const Datagram d = decode(datagram);
    // Only these two statuses leave records to walk; any other status ends the input here.
    if (d.status != DecodeStatus::ok && d.status != DecodeStatus::countAboveLimit) {
        return 0;
    }
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < d.recordsPresent(); ++i) {
        const std::uint8_t* rec = d.recordAt(i);
        // The record's end must not pass the datagram's end; an abort makes the fuzzer report the
        // input.
        if (rec + d.record->size > datagram.data() + datagram.size()) {
            std::abort();
        }
        for (const FieldSpec& f : d.record->fields) {
            sum += get(rec, f);
        }
    }
    for (const FieldSpec& f : d.header->fields) {
        sum += get(datagram.data(), f);
    }
    // Comparing sum keeps every read in use; the result is 0 either way.
    return sum == 1 ? 0 : 0;
}
