// The strict JSON reader of the tests.
#include "tallyx/test/json.hpp"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace tallyx::test {
namespace {

// A recursive-descent parser over a string_view, with pos_ as the only cursor. Each failure throws
// runtime_error with the current offset.
class Reader {
  public:
    explicit Reader(std::string_view text) : s_(text) {}

    // The text must hold exactly one value, with only whitespace around it. Empty text fails as
    // "not a value".
    JsonValue document() {
        JsonValue v = value(0);
        blanks();
        if (pos_ != s_.size()) {
            fail("text after the value");
        }
        return v;
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(pos_));
    }
    bool atEnd() const { return pos_ >= s_.size(); }
    // Returns '\0' at the end, so every check on the next character fails there instead of reading
    // past the text.
    char peek() const { return atEnd() ? '\0' : s_[pos_]; }
    // Skips only the four whitespace characters JSON allows.
    void blanks() {
        while (!atEnd() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }
    void expect(char c) {
        if (peek() != c) {
            fail(std::string("expected '") + c + "'");
        }
        ++pos_;
    }
    void literal(std::string_view word) {
        // substr stops at the end of the text, so a truncated word such as "tru" fails.
        if (s_.substr(pos_, word.size()) != word) {
            fail("unknown literal");
        }
        pos_ += word.size();
    }

    JsonValue value(int depth) {
        // Nesting deeper than 64 levels throws. Any character not matched below falls through to
        // number(), which rejects it as "not a value". null keeps JsonValue's default kind.
        if (depth > 64) {
            fail("nested too deep");
        }
        blanks();
        JsonValue v;
        switch (peek()) {
            case '{':
                v.kind = JsonValue::Kind::object;
                object(v, depth);
                break;
            case '[':
                v.kind = JsonValue::Kind::array;
                array(v, depth);
                break;
            case '"':
                v.kind = JsonValue::Kind::string;
                v.text = string();
                break;
            case 't':
                literal("true");
                v.kind = JsonValue::Kind::boolean;
                v.boolean = true;
                break;
            case 'f':
                literal("false");
                v.kind = JsonValue::Kind::boolean;
                break;
            case 'n':
                literal("null");
                break;
            default:
                v.kind = JsonValue::Kind::number;
                v.text = number();
        }
        return v;
    }

    void object(JsonValue& v, int depth) {
        expect('{');
        blanks();
        if (peek() == '}') {
            ++pos_;
            return;
        }
        for (;;) {
            blanks();
            std::string name = string();
            // Repeated names are rejected, so find() never has to choose between duplicates.
            // Members keep their document order. A trailing comma fails because string() then
            // expects '"'.
            if (v.find(name) != nullptr) {
                fail("repeated member name \"" + name + "\"");
            }
            blanks();
            expect(':');
            v.members.emplace_back(std::move(name), value(depth + 1));
            blanks();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            expect('}');
            return;
        }
    }

    void array(JsonValue& v, int depth) {
        expect('[');
        blanks();
        if (peek() == ']') {
            ++pos_;
            return;
        }
        for (;;) {
            // After a comma another value is required, so "[1,]" fails in number().
            v.items.push_back(value(depth + 1));
            blanks();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            expect(']');
            return;
        }
    }

    // Follows the JSON number grammar: an optional minus, then a single 0 or digits, an optional
    // fraction and an optional exponent. "+1" and ".5" fail. In "01" only the 0 is taken, and the
    // 1 then fails as unexpected text. The text is kept unconverted, and the accessors convert it.
    std::string number() {
        const std::size_t start = pos_;
        const auto digits = [&] {
            const std::size_t from = pos_;
            while (!atEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') {
                ++pos_;
            }
            return pos_ - from;
        };
        if (peek() == '-') {
            ++pos_;
        }
        if (peek() == '0') {
            ++pos_;
        } else if (digits() == 0) {
            fail("not a value");
        }
        if (peek() == '.') {
            ++pos_;
            if (digits() == 0) {
                fail("no digits after the decimal point");
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') {
                ++pos_;
            }
            if (digits() == 0) {
                fail("no digits in the exponent");
            }
        }
        return std::string(s_.substr(start, pos_ - start));
    }

    // Exactly four hex digits, either case. The end of the text reads as '\0' and fails.
    unsigned hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i, ++pos_) {
            const char c = peek();
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                fail("bad \\u escape");
            }
        }
        return v;
    }

    // Encodes a code point in 1 to 4 bytes; U+00E9 becomes 0xC3 0xA9. Inputs come from hex4 or a
    // surrogate pair, so they never exceed 0x10FFFF.
    static void appendUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // One well-formed UTF-8 sequence copied as it is.
    void utf8(std::string& out) {
        // Bytes past the end read as 0, which fails every range check below.
        const auto b = [&](std::size_t i) {
            return pos_ + i < s_.size() ? static_cast<unsigned char>(s_[pos_ + i]) : 0u;
        };
        const unsigned c = b(0);
        std::size_t n = 0;
        unsigned low = 0x80, high = 0xbf;
        // C0 and C1 are never valid lead bytes because they could only start overlong forms.
        if (c >= 0xc2 && c <= 0xdf) {
            n = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 3;
            // The second byte is narrowed to exclude overlong forms after E0 and F0, surrogates
            // after ED, and code points above 0x10FFFF after F4.
            low = c == 0xe0 ? 0xa0 : 0x80;
            high = c == 0xed ? 0x9f : 0xbf;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 4;
            low = c == 0xf0 ? 0x90 : 0x80;
            high = c == 0xf4 ? 0x8f : 0xbf;
        } else {
            fail("not UTF-8");
        }
        if (b(1) < low || b(1) > high) {
            fail("not UTF-8");
        }
        for (std::size_t i = 2; i < n; ++i) {
            if (b(i) < 0x80 || b(i) > 0xbf) {
                fail("not UTF-8");
            }
        }
        out.append(s_.substr(pos_, n));
        pos_ += n;
    }

    // Unescaped bytes below 0x20 are rejected. Other ASCII is copied, bytes from 0x80 up must form
    // valid UTF-8, and escapes are decoded.
    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            if (atEnd()) {
                fail("unterminated string");
            }
            const unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) {
                fail("raw control character in a string");
            }
            if (c >= 0x80) {
                utf8(out);
                continue;
            }
            ++pos_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            const char e = peek();
            ++pos_;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xd800 && cp <= 0xdbff) {
                        if (s_.substr(pos_, 2) != "\\u") {
                            fail("lone high surrogate");
                        }
                        pos_ += 2;
                        const unsigned low = hex4();
                        if (low < 0xdc00 || low > 0xdfff) {
                            fail("bad low surrogate");
                        }
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                        fail("lone low surrogate");
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default:
                    fail("bad escape");
            }
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

[[noreturn]] void wrongKind(const char* wanted) {
    throw std::runtime_error(std::string("JSON value is not ") + wanted);
}

}  // namespace

// Throws for a value that is not an object, so nullptr means only that the member is missing.
const JsonValue* JsonValue::find(std::string_view name) const {
    if (kind != Kind::object) {
        wrongKind("an object");
    }
    for (const auto& [n, v] : members) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

const JsonValue& JsonValue::operator[](std::string_view name) const {
    const JsonValue* v = find(name);
    if (v == nullptr) {
        throw std::runtime_error("JSON object has no member \"" + std::string(name) + "\"");
    }
    return *v;
}

const JsonValue& JsonValue::operator[](std::size_t i) const {
    if (kind != Kind::array) {
        wrongKind("an array");
    }
    if (i >= items.size()) {
        throw std::runtime_error("JSON array shorter than " + std::to_string(i + 1));
    }
    return items[i];
}

std::uint64_t JsonValue::u64() const {
    std::uint64_t v = 0;
    // from_chars must consume the whole text, so "1.5", "1e3" and "-1" are all rejected here.
    if (kind != Kind::number || std::from_chars(text.data(), text.data() + text.size(), v).ptr !=
                                    text.data() + text.size()) {
        wrongKind("a whole number of 64 bits");
    }
    return v;
}

std::int64_t JsonValue::i64() const {
    std::int64_t v = 0;
    if (kind != Kind::number || std::from_chars(text.data(), text.data() + text.size(), v).ptr !=
                                    text.data() + text.size()) {
        wrongKind("a signed whole number of 64 bits");
    }
    return v;
}

double JsonValue::real() const {
    if (kind != Kind::number) {
        wrongKind("a number");
    }
    // The text already passed the number grammar, so strtod reads all of it.
    return std::strtod(text.c_str(), nullptr);
}

const std::string& JsonValue::str() const {
    if (kind != Kind::string) {
        wrongKind("a string");
    }
    return text;
}

// Names come back in document order.
std::vector<std::string> JsonValue::names() const {
    if (kind != Kind::object) {
        wrongKind("an object");
    }
    std::vector<std::string> out;
    for (const auto& m : members) {
        out.push_back(m.first);
    }
    return out;
}

JsonValue parseJson(std::string_view text) {
    return Reader(text).document();
}

// Every line, including the last, must end in '\n', and empty text gives an empty vector. An empty
// line fails in parseJson, while a '\r' before the newline is skipped as whitespace.
std::vector<JsonValue> parseJsonLines(std::string_view text) {
    std::vector<JsonValue> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            throw std::runtime_error("JSON lines: the last line has no newline");
        }
        out.push_back(parseJson(text.substr(0, end)));
        text.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace tallyx::test
