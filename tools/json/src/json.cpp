// The JSON writer: separators, escaping, number text and the buffer.
#include "tallyx/json.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tallyx::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\\ufffd";

// The length of the well-formed UTF-8 sequence at the start of s (shortest form, no surrogates,
// at most U+10FFFF), or 0 when it is not one.
std::size_t utf8Sequence(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    std::size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        low = b0 == 0xe0 ? 0xa0 : 0x80;   // no overlong form
        high = b0 == 0xed ? 0x9f : 0xbf;  // no surrogate
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        low = b0 == 0xf0 ? 0x90 : 0x80;   // no overlong form
        high = b0 == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < n || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < n; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) {
            return 0;
        }
    }
    return n;
}

// Printable ASCII other than the quote and the backslash.
bool needsNoEscape(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
}

}  // namespace

Writer::Writer(std::FILE* out)
    : out_(out), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

void Writer::flush() {
    if (used_ != 0) {
        // The tools write from one thread: the stream's lock would buy nothing.
        fwrite_unlocked(buffer_.get(), 1, used_, out_);
        used_ = 0;
    }
}

char* Writer::reserve(std::size_t n) {
    if (kBufferSize - used_ < n) {
        flush();
    }
    return buffer_.get() + used_;
}

void Writer::put(char c) {
    *reserve(1) = c;
    ++used_;
}

void Writer::put(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = std::min(text.size(), kBufferSize);
        char* p = reserve(n);
        std::memcpy(p, text.data(), n);
        used_ += n;
        text.remove_prefix(n);
    }
}

void Writer::beforeValue() {
    if (depth_ == 0) {
        return;
    }
    Level& level = levels_[depth_ - 1];
    if (level.object) {
        assert(keyPending_ && "a member needs its key");
        keyPending_ = false;
        return;
    }
    if (!level.empty) {
        put(',');
    }
    level.empty = false;
}

void Writer::open(char bracket, bool object) {
    beforeValue();
    if (depth_ == kMaxDepth) {
        std::abort();  // a writer's caller nests by its own fixed shape, never this deep
    }
    levels_[depth_++] = Level{object, true};
    put(bracket);
}

void Writer::close(char bracket) {
    assert(depth_ > 0 && !keyPending_ && "closing what is not open, or a key without its value");
    --depth_;
    put(bracket);
}

Writer& Writer::beginObject() {
    open('{', true);
    return *this;
}

Writer& Writer::endObject() {
    assert(depth_ > 0 && levels_[depth_ - 1].object);
    close('}');
    return *this;
}

Writer& Writer::beginArray() {
    open('[', false);
    return *this;
}

Writer& Writer::endArray() {
    assert(depth_ > 0 && !levels_[depth_ - 1].object);
    close(']');
    return *this;
}

Writer& Writer::key(std::string_view name) {
    assert(depth_ > 0 && levels_[depth_ - 1].object && !keyPending_ && "a key outside an object");
    Level& level = levels_[depth_ - 1];
    keyPending_ = true;
    // The names the tools write need no escape: the separator, the name and the colon in one go.
    if (name.size() + 4 <= kBufferSize && needsNoEscape(name)) {
        char* p = reserve(name.size() + 4);
        char* const start = p;
        if (!level.empty) {
            *p++ = ',';
        }
        *p++ = '"';
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = '"';
        *p++ = ':';
        used_ += static_cast<std::size_t>(p - start);
        level.empty = false;
        return *this;
    }
    if (!level.empty) {
        put(',');
    }
    level.empty = false;
    quoted(name);
    put(':');
    return *this;
}

namespace {

// A number in its shortest form, in at most `most` characters.
template <class Number>
Writer& shortest(Writer& w, Number v, std::size_t most) {
    return w.rawValue(most, [v, most](char* p) { return std::to_chars(p, p + most, v).ptr; });
}

}  // namespace

Writer& Writer::number(std::uint64_t v) {
    return shortest(*this, v, 20);
}

Writer& Writer::signedNumber(std::int64_t v) {
    return shortest(*this, v, 20);
}

// Not a number and the infinities have no JSON form: null. The shortest round trip of a double
// takes at most 24 characters ("-2.2250738585072014e-308").
Writer& Writer::real(double v) {
    return std::isfinite(v) ? shortest(*this, v, 32) : null();
}

Writer& Writer::real(float v) {
    return std::isfinite(v) ? shortest(*this, v, 32) : null();
}

Writer& Writer::string(std::string_view v) {
    beforeValue();
    quoted(v);
    return *this;
}

void Writer::quoted(std::string_view v) {
    // Most texts (names, addresses) need no escape: they go out in one copy.
    if (v.size() + 2 <= kBufferSize && needsNoEscape(v)) {
        char* p = reserve(v.size() + 2);
        *p++ = '"';
        std::memcpy(p, v.data(), v.size());
        p[v.size()] = '"';
        used_ += v.size() + 2;
        return;
    }
    put('"');
    std::size_t plain = 0;  // characters that go out as they are, not yet written
    for (std::size_t i = 0; i < v.size();) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++plain;
            ++i;
            continue;
        }
        if (c >= 0x80) {
            if (const std::size_t n = utf8Sequence(v.substr(i)); n != 0) {
                plain += n;
                i += n;
                continue;
            }
        }
        put(v.substr(i - plain, plain));
        plain = 0;
        switch (c) {
            case '"':
                put("\\\"");
                break;
            case '\\':
                put("\\\\");
                break;
            case '\n':
                put("\\n");
                break;
            case '\r':
                put("\\r");
                break;
            case '\t':
                put("\\t");
                break;
            default:
                if (c < 0x20) {
                    const char escape[] = {
                        '\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
                    put(std::string_view(escape, sizeof escape));
                } else {
                    put(kReplacement);
                }
        }
        ++i;
    }
    put(v.substr(v.size() - plain));
    put('"');
}

Writer& Writer::hex(std::span<const std::uint8_t> bytes) {
    beforeValue();
    put('"');
    for (const std::uint8_t b : bytes) {
        char* p = reserve(2);
        p[0] = kHexDigits[b >> 4];
        p[1] = kHexDigits[b & 0xf];
        used_ += 2;
    }
    put('"');
    return *this;
}

Writer& Writer::boolean(bool v) {
    beforeValue();
    put(v ? std::string_view("true") : std::string_view("false"));
    return *this;
}

Writer& Writer::null() {
    beforeValue();
    put("null");
    return *this;
}

Writer& Writer::endLine() {
    assert(depth_ == 0 && "a line ends after a whole value");
    put('\n');
    flush();
    return *this;
}

}  // namespace tallyx::json
