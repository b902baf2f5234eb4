// A strict JSON reader for tests of the tools' JSON output: what it accepts is valid JSON text
// (RFC 8259) and nothing else, so a test that reads a tool's output also shows that it is valid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyx::test {

struct JsonMember;

struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    // A number's text as written, or a string's bytes (escapes decoded, as UTF-8).
    std::string text;
    std::vector<JsonValue> items;     // an array's
    std::vector<JsonMember> members;  // an object's, in order

    bool isNull() const { return kind == Kind::null; }
    // The member of that name; throws when this is no object or has no such member.
    const JsonValue& operator[](std::string_view name) const;
    const JsonValue* find(std::string_view name) const;
    // An array's element; throws when this is no array or too short.
    const JsonValue& operator[](std::size_t i) const;
    // A number written as a whole number of 0 to 2^64 - 1, or a string; throws otherwise.
    std::uint64_t u64() const;
    std::int64_t i64() const;
    double real() const;
    const std::string& str() const;
    // The member names in order.
    std::vector<std::string> names() const;
};

// An object's member: its name and its value.
struct JsonMember {
    JsonMember(std::string name, JsonValue value)
        : first(std::move(name)), second(std::move(value)) {}
    std::string first;
    JsonValue second;
};

// Reads one JSON text; throws std::runtime_error naming the offset of the first fault: anything
// outside the grammar, an invalid escape or UTF-8 sequence, a raw control character in a string,
// a repeated member name, anything after the value but blanks.
JsonValue parseJson(std::string_view text);
// Reads one JSON text per line (each line ending in a newline).
std::vector<JsonValue> parseJsonLines(std::string_view text);

}  // namespace tallyx::test
