// Bounded readers and writers never step outside their bytes.
#include "tallyx/bytes.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tallyx {
namespace {

TEST(ByteReader, ReadsNetworkOrderAndRefusesToReadPastTheEnd) {
    const std::array<std::uint8_t, 7> data{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    // The reader walks the seven bytes from position 0.
    ByteReader r(data);
    std::uint16_t a;
    std::uint32_t b;
    std::uint8_t c;
    ASSERT_TRUE(r.u16(a));
    EXPECT_EQ(a, 0x0102);
    ASSERT_TRUE(r.u32(b));
    EXPECT_EQ(b, 0x03040506u);
    // The refused read does not advance: the position stays at 2 + 4 = 6, so the single byte left
    // can still be read.
    EXPECT_FALSE(r.u16(a));  // one byte left
    EXPECT_EQ(r.position(), 6u);
    ASSERT_TRUE(r.u8(c));
    EXPECT_EQ(c, 0x07);
    EXPECT_FALSE(r.u8(c));
    // Skipping past the end is refused just like reading past it.
    EXPECT_FALSE(r.skip(1));
}

TEST(ByteWriter, WritesNetworkOrderAndRefusesToOverflow) {
    std::array<std::uint8_t, 8> out{};
    ByteWriter w(out);
    ASSERT_TRUE(w.u16(0xABCD));
    // uN writes the low three bytes of the value, most significant first: 0x123456 becomes 12 34
    // 56.
    ASSERT_TRUE(w.uN(3, 0x123456));
    // The refused write leaves the last three bytes untouched, so zeros(3) then fills exactly
    // those.
    EXPECT_FALSE(w.u32(1));  // three bytes left
    ASSERT_TRUE(w.zeros(3));
    EXPECT_FALSE(w.u8(1));
    EXPECT_EQ(out, (std::array<std::uint8_t, 8>{0xAB, 0xCD, 0x12, 0x34, 0x56, 0, 0, 0}));
}

TEST(Be64, ReadsAndWritesTheMostSignificantByteFirst) {
    std::array<std::uint8_t, 9> out{};
    ByteWriter w(out);
    ASSERT_TRUE(w.u64(0x0102030405060708ull));
    // The refused write changes nothing, so the ninth byte stays 0.
    EXPECT_FALSE(w.u64(1));  // one byte left
    EXPECT_EQ(out, (std::array<std::uint8_t, 9>{1, 2, 3, 4, 5, 6, 7, 8, 0}));
    ByteReader r(out);
    std::uint64_t v = 0;
    ASSERT_TRUE(r.u64(v));
    EXPECT_EQ(v, 0x0102030405060708ull);
    EXPECT_FALSE(r.u64(v));
    // An unaligned read starting at offset 1 picks up bytes 2 to 8 and the trailing zero.
    EXPECT_EQ(be64(out.data() + 1), 0x0203040506070800ull);
}

TEST(BeN, RoundTripsEveryWidthFromZeroToEight) {
    for (std::size_t n = 0; n <= 8; ++n) {
        std::array<std::uint8_t, 8> buf{};
        const std::uint64_t v = 0x0102030405060708ull;
        putBeN(buf.data(), n, v);
        // The mask keeps the low n bytes of v. For n = 3 it is 0xFFFFFF, giving 0x060708. For n =
        // 0 it is 0. Width 8 is special-cased because shifting a 64-bit value by 64 bits is
        // undefined.
        const std::uint64_t mask = n == 8 ? ~0ull : ((1ull << (8 * n)) - 1);
        EXPECT_EQ(beN(buf.data(), n), v & mask) << n;
    }
}

}  // namespace
}  // namespace tallyx
