// The flow tools' number options: the standard atoi rules, with wraparound instead of overflow.
#include <gtest/gtest.h>

#include <string>

#include "tallyx/flowtool.hpp"

namespace tallyx::flowtool {
namespace {

TEST(ToolNumbers, ConvertLikeAtoi) {
    struct Case {
        std::string text;
        int value;
    };
    // Leading whitespace is skipped, one sign is taken, and digits stop at the first non-digit. No
    // digits, or a space after the sign, gives 0. 4294967297 is 2^32 + 1, so it wraps to 1.
    const Case cases[] = {
        {"9991", 9991},
        {"  \t42", 42},
        {"+7", 7},
        {"-1", -1},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"- 5", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"4294967297", 1},  // taken modulo 2^32
        {"65536", 65536},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toInt(c.text.c_str()), c.value) << '"' << c.text << '"';
    }
}

TEST(ToolNumbers, APortKeepsItsLow16BitsAndRefusesZero) {
    std::uint16_t port = 0;
    EXPECT_TRUE(portOption("9995", port));
    EXPECT_EQ(port, 9995);
    // Only the low 16 bits are kept: 65537 is 65536 + 1, so it becomes 1.
    EXPECT_TRUE(portOption("65537", port));
    EXPECT_EQ(port, 1);
    // 65536 keeps 0, and 0 is refused, as is text that converts to 0.
    EXPECT_FALSE(portOption("65536", port));
    EXPECT_FALSE(portOption("x", port));
}

}  // namespace
}  // namespace tallyx::flowtool
