// Any datagram through flowrate's counting: no content crashes it or reads outside the bytes
// received, and a datagram is counted exactly when it is accepted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "flowrate/flowrate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::FILE* sink = std::fopen("/dev/null", "w");
    static tallyx::flowrate::Tally tally(sink, "flowrate");
    // A copy of exactly the received size, so that the sanitizer sees any read past the end.
    const std::vector<std::uint8_t> datagram(data, data + size);
    const std::int32_t before = tally.datagramsSeen();
    tallyx::Received view(datagram);
    const bool accepted = tally.add(view);
    if (tally.datagramsSeen() != static_cast<std::int32_t>(before + (accepted ? 1u : 0u))) {
        std::abort();
    }
    return 0;
}
