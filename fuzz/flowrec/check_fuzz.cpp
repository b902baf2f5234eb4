// Any datagram through the recorder's checks and the record writers; what is written reads back
// through the datafile reader as the record the datagram should become.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "flowrec/recorder.hpp"
#include "tallyx/datafile.hpp"
#include "tallyx/test/datafiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tallyx;
    const std::span<const std::uint8_t> datagram(data, size);
    const flowrec::Check c = flowrec::checkDatagram(Received(datagram));
    if (c.verdict != flowrec::Check::Verdict::record) {
        return 0;
    }
    const bool version9 = c.recordSize == 0;
    if (version9 && c.version != 9) {
        std::abort();
    }
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    if (out == nullptr) {
        return 0;
    }
    const bool written = version9 ? datafile::writeV9Record(out, datagram)
                                  : datafile::writeFixedRecord(out, datagram, c.recordSize);
    std::fclose(out);
    std::vector<std::uint8_t> file(buf, buf + len);
    std::free(buf);
    if (!written || file.size() != (version9 ? 4 + size : c.recordSize)) {
        std::abort();
    }
    // The record the datagram becomes: itself, cut or filled with zeros to the record size.
    std::vector<std::uint8_t> expected(datagram.begin(), datagram.end());
    if (!version9) {
        expected.resize(c.recordSize, 0);
    }
    const test::MemoryFile in(file);
    if (in.get() == nullptr) {
        return 0;
    }
    datafile::Reader reader(in.get(), version9);
    std::vector<std::uint8_t> record;
    const datafile::ReadStatus s = reader.next(record);
    // A version 9 datagram too short for a version never comes back as a record.
    if (s == datafile::ReadStatus::record && record != expected) {
        std::abort();
    }
    if (s != datafile::ReadStatus::record && !(version9 && size < datafile::kMinV9Datagram)) {
        std::abort();
    }
    return 0;
}
