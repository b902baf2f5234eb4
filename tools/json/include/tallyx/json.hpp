// JSON text written as it is built (objects, arrays, numbers, strings), always valid, through a
// fixed buffer: nothing is allocated after the writer is made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>

namespace tallyx::json {

// Writes JSON values to a file. Each top-level value ends with endLine(), which hands the line to
// the file in one write, so that a line is never interleaved with other output of the program.
// Commas and the quoting of names are the writer's business; a member is key() then its value.
class Writer {
  public:
    explicit Writer(std::FILE* out);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    // The name of the next member of the object being written.
    Writer& key(std::string_view name);

    Writer& number(std::uint64_t v);
    Writer& signedNumber(std::int64_t v);
    // The shortest text that reads back as the same value; null when it is not finite (JSON has
    // no text for infinities and not-a-number).
    Writer& real(double v);
    Writer& real(float v);
    // Any bytes: quotes, backslashes and control characters escaped, and a byte that is not
    // part of well-formed UTF-8 written as U+FFFD.
    Writer& string(std::string_view v);
    // The bytes as lower-case hexadecimal digits in a string.
    Writer& hex(std::span<const std::uint8_t> bytes);
    Writer& boolean(bool v);
    Writer& null();
    // A whole value that the caller makes as JSON text itself (for a shape it writes often, made
    // faster than member by member): write(p) writes at most `most` characters of valid JSON
    // from p on and returns their end.
    template <class Write>
    Writer& rawValue(std::size_t most, Write write) {
        beforeValue();
        char* p = reserve(most);
        commit(write(p));
        return *this;
    }

    // Ends a top-level value with a newline and writes the line out.
    Writer& endLine();
    // Writes out whatever is buffered.
    void flush();

    // Containers nest at most this deep.
    static constexpr std::size_t kMaxDepth = 16;

  private:
    // Before every value: the comma after a previous array element.
    void beforeValue();
    void open(char bracket, bool object);
    void close(char bracket);
    // The text between quotes, escaped.
    void quoted(std::string_view v);
    void put(char c);
    void put(std::string_view text);
    // Room for n more characters in the buffer (n at most the buffer's size).
    char* reserve(std::size_t n);
    void commit(char* end) { used_ = static_cast<std::size_t>(end - buffer_.get()); }

  public:
    static constexpr std::size_t kBufferSize = 64 * 1024;

  private:
    std::FILE* out_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    struct Level {
        bool object = false;
        bool empty = true;
    };
    std::array<Level, kMaxDepth> levels_{};
    std::size_t depth_ = 0;
    bool keyPending_ = false;
};

}  // namespace tallyx::json
