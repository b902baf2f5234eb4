// The payloads of generated test messages: message k of n bytes is the first n bytes of k (4
// bytes, big-endian) followed by the bytes (k + i) mod 256 for i = 4, 5, ...; so a receiver can
// tell a whole, unchanged payload from a cut or corrupted one.
#pragma once

#include <cstdint>
#include <span>

namespace tallyx {

void fillGeneratedPayload(std::span<std::uint8_t> out, std::uint32_t number);

// True when the bytes are a whole generated payload (a payload under 4 bytes cannot be checked
// and counts as whole).
bool isWholeGeneratedPayload(std::span<const std::uint8_t> payload);

}  // namespace tallyx
