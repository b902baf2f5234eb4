// The number conversion of the command lines: the standard atoi rules, with wraparound instead of
// overflow.
#include "tallyx/numbers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallyx {
namespace {

TEST(ToInt, ConvertsLikeAtoiModulo2To32) {
    struct Case {
        std::string text;
        int value;
    };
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

}  // namespace
}  // namespace tallyx
