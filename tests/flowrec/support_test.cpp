// The tools' number conversion: the standard atoi rules, with wraparound instead of overflow.
#include <gtest/gtest.h>

#include <string>

#include "flowrec/support.hpp"

namespace tallyx::flowtools {
namespace {

TEST(ToolNumbers, ConvertLikeAtoi) {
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
        {"65536", 65536},   // the port keeps only its low 16 bits: 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toInt(c.text.c_str()), c.value) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace tallyx::flowtools
