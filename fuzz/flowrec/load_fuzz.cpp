// Any file content through the player's datafile loader: no read or write outside a buffer, and
// every loaded record has the size its datafile gives it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "flowplay/loader.hpp"
#include "tallyx/datafile.hpp"
#include "tallyx/test/datafiles.hpp"

// The first byte chooses the version 9 hint and a limit (0: the loader still takes the first
// record); the rest is the datafile.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tallyx;
    if (size == 0) {
        return 0;
    }
    const bool version9 = (data[0] & 1) != 0;
    const std::size_t limit = data[0] >> 1;
    const test::MemoryFile file(std::vector<std::uint8_t>(data + 1, data + size));
    if (file.get() == nullptr) {
        return 0;
    }
    const flowplay::Loaded l = flowplay::load(file.get(), version9, limit);
    if (l.outcome != flowplay::Loaded::Outcome::ok) {
        if (!l.records.empty()) {
            std::abort();
        }
        return 0;
    }
    if (l.records.empty() || l.records.size() > std::max<std::size_t>(limit, 1)) {
        std::abort();
    }
    const std::size_t fixed = datafile::fixedRecordSize(l.version, l.scheme);
    for (const flowplay::Record& r : l.records) {
        const bool sized =
            version9 ? r.size() >= datafile::kMinV9Datagram && r.size() <= datafile::kMaxV9Datagram
                     : fixed != 0 && r.size() == fixed;
        if (!sized) {
            std::abort();
        }
    }
    return 0;
}
