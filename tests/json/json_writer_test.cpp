// The JSON writer: separators at every nesting, number texts, string escapes for any bytes, a
// value longer than the buffer; everything it writes reads back through the strict reader.
#include "tallyx/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tallyx/test/json.hpp"

namespace {

using tallyx::json::Writer;
using tallyx::test::JsonValue;
using tallyx::test::parseJson;

// What the writer puts into a file, as text.
std::string written(const std::function<void(Writer&)>& write) {
    char* data = nullptr;
    std::size_t size = 0;
    // open_memstream grows a buffer of its own; data and size are only up to date after fflush or
    // fclose.
    std::FILE* f = open_memstream(&data, &size);
    {
        // The Writer lives in its own block, so it is destroyed before the stream is closed; flush
        // hands its buffered text to the file first.
        Writer w(f);
        write(w);
        w.flush();
    }
    // After fclose, data and size hold the final text, and the buffer belongs to the caller, who
    // must free it.
    std::fclose(f);
    std::string text(data, size);
    std::free(data);
    return text;
}

TEST(JsonWriter, SeparatesMembersAndElementsAtEveryDepth) {
    const std::string text = written([](Writer& w) {
        w.beginObject();
        w.key("empty object").beginObject().endObject();
        w.key("empty array").beginArray().endArray();
        // An array holding an empty array, an array with one number and an object: the separators
        // must be right after an empty container as well as after a value.
        w.key("nested").beginArray().beginArray().endArray().beginArray().number(1).endArray();
        w.beginObject().key("a").number(2).key("b").beginArray().null().boolean(true);
        w.boolean(false).endArray().endObject().endArray();
        // endLine finishes one top-level value and a newline; the next value starts a new line, so
        // the output is one JSON value per line.
        w.key("last").string("x").endObject().endLine();
        w.beginArray().number(3).endArray().endLine();
    });
    EXPECT_EQ(text,
              "{\"empty object\":{},\"empty array\":[],\"nested\":[[],[1],{\"a\":2,\"b\":[null,"
              "true,false]}],\"last\":\"x\"}\n[3]\n");
    // Each line is parsed as a value of its own, which also checks that every separator is valid
    // JSON.
    const std::vector<JsonValue> lines = tallyx::test::parseJsonLines(text);
    ASSERT_EQ(lines.size(), 2u);
    // Element 2 of "nested" is the object whose "b" holds null, true and false.
    EXPECT_EQ(lines[0]["nested"][2]["b"].items.size(), 3u);
}

TEST(JsonWriter, WritesNumbersThatReadBackAsTheSameValue) {
    struct Case {
        std::function<void(Writer&)> write;
        std::string text;
    };
    const Case cases[] = {
        {[](Writer& w) { w.number(0); }, "0"},
        {[](Writer& w) { w.number(std::numeric_limits<std::uint64_t>::max()); },
         "18446744073709551615"},
        {[](Writer& w) { w.signedNumber(std::numeric_limits<std::int64_t>::min()); },
         "-9223372036854775808"},
        {[](Writer& w) { w.real(10.0f); }, "10"},
        {[](Writer& w) { w.real(0.1f); }, "0.1"},
        {[](Writer& w) { w.real(12.345f); }, "12.345"},
        {[](Writer& w) { w.real(0.1); }, "0.1"},
        {[](Writer& w) { w.real(1e300); }, "1e+300"},
        {[](Writer& w) { w.real(-0.0); }, "-0"},
        // JSON has no text for these
        {[](Writer& w) { w.real(std::nanf("")); }, "null"},
        {[](Writer& w) { w.real(std::numeric_limits<double>::infinity()); }, "null"},
        {[](Writer& w) { w.real(-std::numeric_limits<float>::infinity()); }, "null"},
    };
    for (const Case& c : cases) {
        const std::string text = written([&](Writer& w) {
            // Each number sits inside an array, so the line is a complete value that parseJson
            // accepts.
            w.beginArray();
            c.write(w);
            w.endArray().endLine();
        });
        EXPECT_EQ(text, "[" + c.text + "]\n");
        // NaN and the infinities come out as null, so every line parses, including those three.
        EXPECT_NO_THROW(parseJson(text)) << text;
    }
}

TEST(JsonWriter, EscapesWhatAStringMayNotHoldAsItIs) {
    struct Case {
        std::string bytes;
        std::string text;  // between the quotes
    };
    const Case cases[] = {
        {"plain 192.0.2.7", "plain 192.0.2.7"},
        {"\"quoted\" back\\slash", "\\\"quoted\\\" back\\\\slash"},
        {"line\nfeed\rreturn\ttab", "line\\nfeed\\rreturn\\ttab"},
        {std::string("nul\0one\x01unit\x1f", 13), "nul\\u0000one\\u0001unit\\u001f"},
        {"del \x7f and slash /", "del \x7f and slash /"},
        // well-formed UTF-8 of two, three and four bytes goes out as it is
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // anything else: each byte that starts no well-formed sequence becomes U+FFFD
        {"\x80", "\\ufffd"},
        {"a\xc0\x80z", "a\\ufffd\\ufffdz"},                    // overlong
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // a surrogate
        {"\xe2\x82", "\\ufffd\\ufffd"},                        // cut short
        {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
        {"\xff\xfe", "\\ufffd\\ufffd"},
    };
    for (const Case& c : cases) {
        const std::string text = written(
            [&](Writer& w) { w.beginObject().key(c.bytes).string(c.bytes).endObject().endLine(); });
        EXPECT_EQ(text, "{\"" + c.text + "\":\"" + c.text + "\"}\n");
        EXPECT_NO_THROW(parseJson(text)) << text;
    }
}

TEST(JsonWriter, AnyBytesMakeValidJsonAndWellFormedTextComesBackUnchanged) {
    // The fixed seed 19 makes the 2000 strings the same on every run.
    std::mt19937 random(19);
    for (int i = 0; i < 2000; ++i) {
        // Lengths from 0 to 39 bytes.
        std::string bytes(random() % 40, '\0');
        for (char& b : bytes) {
            // Mostly bytes of the upper half, where UTF-8 goes wrong.
            b = static_cast<char>(random() % 3 == 0 ? random() % 0x80 : 0x80 + random() % 0x80);
        }
        const std::string text = written([&](Writer& w) { w.string(bytes).endLine(); });
        JsonValue v;
        ASSERT_NO_THROW(v = parseJson(text)) << text;
        // A replacement character (EF BF BD in UTF-8) means some bytes were replaced, so the text
        // cannot equal the input; without one, the bytes must come back unchanged.
        if (v.str().find("\xef\xbf\xbd") == std::string::npos) {
            EXPECT_EQ(v.str(), bytes);
        }
    }
}

TEST(JsonWriter, WritesHexStrings) {
    const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
    // Each byte becomes two lowercase hex digits inside one JSON string.
    EXPECT_EQ(written([&](Writer& w) { w.hex(bytes).endLine(); }), "\"000fa0ff\"\n");
}

TEST(JsonWriter, WritesALineLongerThanItsBuffer) {
    // Three strings of 200000 bytes make a line of over 600000 bytes, which must still come out
    // whole and parse.
    const std::string big(200000, 'x');
    const std::string text = written([&](Writer& w) {
        w.beginArray();
        for (int i = 0; i < 3; ++i) {
            w.string(big);
        }
        w.endArray().endLine();
    });
    const JsonValue v = parseJson(text);
    ASSERT_EQ(v.items.size(), 3u);
    EXPECT_EQ(v[2].str(), big);
}

TEST(JsonWriter, HandsEachLineToTheFileWhenItEnds) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&data, &size);
    Writer w(f);
    w.beginObject().key("a").number(1).endObject();
    // fflush empties stdio's own buffer, so size shows only what the writer has handed to the
    // file; zero means the writer still holds the object.
    std::fflush(f);
    EXPECT_EQ(size, 0u) << "nothing before the line ends";
    w.endLine();
    std::fflush(f);
    // endLine hands over the whole line, newline included.
    EXPECT_EQ(std::string(data, size), "{\"a\":1}\n");
    // The stream is closed before its buffer is freed.
    std::fclose(f);
    std::free(data);
}

}  // namespace
