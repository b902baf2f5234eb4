// The payloads of generated test messages and their check.
#include "tallyx/generated_payload.hpp"

#include "tallyx/bytes.hpp"

namespace tallyx {

// The first four bytes hold number big-endian, and byte i after them is the low byte of number +
// i. For number 5 that is 00 00 00 05 09 0a 0b ….
void fillGeneratedPayload(std::span<std::uint8_t> out, std::uint32_t number) {
    std::uint8_t head[4];
    putBe32(head, number);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = i < 4 ? head[i] : static_cast<std::uint8_t>(number + i);
    }
}

// A payload of fewer than 4 bytes has no number to check and passes. Otherwise each later byte
// must match the pattern that fillGeneratedPayload writes.
bool isWholeGeneratedPayload(std::span<const std::uint8_t> payload) {
    if (payload.size() < 4) {
        return true;
    }
    const std::uint32_t number = be32(payload.data());
    for (std::size_t i = 4; i < payload.size(); ++i) {
        if (payload[i] != static_cast<std::uint8_t>(number + i)) {
            return false;
        }
    }
    return true;
}

}  // namespace tallyx
