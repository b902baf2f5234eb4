// The template configuration file reader: a three-state machine over the lines of the file.
#include "pktsynth/v9/template_reader.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "pktsynth/text.hpp"
#include "tallyx/unique_file.hpp"

namespace tallyx::pktsynth {

namespace {

// What separates words: spaces, tabs and the other white-space characters (a carriage return
// left at the end of a line counts as one).
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view withoutTrailingSpaces(std::string_view s) {
    while (!s.empty() && s.back() == ' ') {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view withoutSurroundingSpaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
    }
    return withoutTrailingSpaces(s);
}

// The value of a digit in bases up to 16; 16 for any other character.
int digitValue(char c) {
    if (isDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 16;
}

// The digits of the base from pos on, up to the first other character; pos moves past them.
struct Digits {
    std::size_t count = 0;
    std::uint64_t value = 0;  // modulo 2^64
    bool wrapped = false;     // the value went past 2^64
};
Digits readDigits(std::string_view s, std::size_t& pos, int base) {
    Digits d;
    for (; pos < s.size() && digitValue(s[pos]) < base; ++pos, ++d.count) {
        const auto digit = static_cast<std::uint64_t>(digitValue(s[pos]));
        d.wrapped = __builtin_mul_overflow(d.value, static_cast<std::uint64_t>(base), &d.value) ||
                    __builtin_add_overflow(d.value, digit, &d.value) || d.wrapped;
    }
    return d;
}

// The item numbers: the decimal value of the digits after any leading blanks, up to the first
// other character, kept to its low 16 bits however many digits there are.
std::uint16_t decimal16(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && isBlank(s[i])) {
        ++i;
    }
    return static_cast<std::uint16_t>(readDigits(s, i, 10).value);
}

// The reads of one line. A read that runs into the end of the line, instead of stopping at its
// delimiter, marks the line as used up.
class LineCursor {
  public:
    explicit LineCursor(std::string_view line) : line_(line) {}

    bool usedUp() const { return usedUp_; }

    // The next word: blanks skipped, up to the next blank or the end of the line.
    std::string_view word() {
        skipBlanks();
        const std::size_t start = pos_;
        while (pos_ < line_.size() && !isBlank(line_[pos_])) {
            ++pos_;
        }
        if (pos_ == line_.size()) {
            usedUp_ = true;
        }
        return line_.substr(start, pos_ - start);
    }

    // The template id: the next integer with an optional sign, blanks skipped before it:
    // hexadecimal after 0x or 0X, octal after a leading 0, decimal otherwise. Nothing when no
    // digit stands there. Values too large for the id's checks are held at kTooLarge.
    static constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 40;
    std::optional<std::int64_t> integer() {
        skipBlanks();
        bool negative = false;
        if (pos_ < line_.size() && (line_[pos_] == '+' || line_[pos_] == '-')) {
            negative = line_[pos_] == '-';
            ++pos_;
        }
        int base = 10;
        if (pos_ + 2 < line_.size() && line_[pos_] == '0' &&
            (line_[pos_ + 1] == 'x' || line_[pos_ + 1] == 'X') &&
            digitValue(line_[pos_ + 2]) < 16) {
            base = 16;
            pos_ += 2;
        } else if (pos_ < line_.size() && line_[pos_] == '0') {
            base = 8;
        }
        const Digits d = readDigits(line_, pos_, base);
        if (d.count == 0) {
            return std::nullopt;
        }
        const auto v =
            static_cast<std::int64_t>(d.wrapped ? kTooLarge : std::min(d.value, kTooLarge));
        return negative ? -v : v;
    }

    // Up to the next comma, which is consumed, or to the end of the line.
    std::string_view toComma() {
        const std::size_t start = pos_;
        const std::size_t comma = line_.find(',', pos_);
        if (comma == std::string_view::npos) {
            pos_ = line_.size();
            usedUp_ = true;
            return line_.substr(start);
        }
        pos_ = comma + 1;
        return line_.substr(start, comma - start);
    }

  private:
    void skipBlanks() {
        while (pos_ < line_.size() && isBlank(line_[pos_])) {
            ++pos_;
        }
    }

    std::string_view line_;
    std::size_t pos_ = 0;
    bool usedUp_ = false;
};

// Builds the messages; the fixed pieces of each stand here and nowhere else.
class Messages {
  public:
    explicit Messages(std::string_view fileName) : fileName_(fileName) {}

    std::string keywordH1(std::string_view word, std::uint64_t line) const {
        return found("expected Template or OptionTemplate keyword in template file, found '", word,
                     line);
    }
    std::string missingIdH2(std::uint64_t line) const {
        return at("expected template id in template file on line ", line);
    }
    std::string idTooSmallH3(std::uint64_t line) const {
        return at("template id must be greater than 255, found on line ", line);
    }
    // A 16-bit id above 65535 would wrap, possibly onto the reserved flowset ids.
    std::string idTooLarge(std::uint64_t line) const {
        return at("template id must be less than 65536, found on line ", line);
    }
    std::string extraDataH4(std::uint64_t line) const {
        return at("unexpected additional data on line ", line);
    }
    std::string keywordS1(std::string_view word, std::uint64_t line) const {
        return found("expected scopes keyword in template file, found '", word, line);
    }
    std::string itemS2(std::string_view item, std::uint64_t line) const {
        return found("expected scope type[length] specifier, found '", item, line);
    }
    std::string lengthS3(std::uint16_t length, std::uint64_t line) const {
        return found("scope length must be >= 0 and <= 8; found '", std::to_string(length), line);
    }
    std::string noItemS4(std::uint64_t line) const {
        return at("at least one scope must be specified  on line ", line);
    }
    std::string keywordD1(std::string_view word, std::uint64_t line) const {
        return found("expected data keyword in template file, found '", word, line);
    }
    std::string itemD2(std::string_view item, std::uint64_t line) const {
        return found("expected data type[length] specifier, found '", item, line);
    }
    std::string lengthD3(std::uint16_t length, std::uint64_t line) const {
        return found("data length must be > 0 and <= 8; found '", std::to_string(length), line);
    }
    std::string noItemD4(std::uint64_t line) const {
        return at("at least one data item must be specified  on line ", line);
    }

  private:
    std::string at(std::string_view text, std::uint64_t line) const {
        std::string m(text);
        m += std::to_string(line);
        m += " of ";
        m += fileName_;
        return m;
    }
    std::string found(std::string_view text, std::string_view what, std::uint64_t line) const {
        std::string m(text);
        m += what;
        return at(m + "' on line ", line);
    }

    std::string_view fileName_;
};

enum class State { header, scopes, data };

// The items of a scopes or data line after its keyword, each added to fields; the message of
// the first bad item or length, if any. scopes selects the scope tests and messages.
std::optional<std::string> readItems(LineCursor& cursor, bool scopes,
                                     std::vector<TemplateBase::TypeLength>& fields,
                                     const Messages& say, std::uint64_t line) {
    if (cursor.usedUp()) {
        return scopes ? say.noItemS4(line) : say.noItemD4(line);
    }
    while (!cursor.usedUp()) {
        const std::string_view item = withoutSurroundingSpaces(cursor.toComma());
        if (!isTypeLengthItem(item)) {
            return scopes ? say.itemS2(item, line) : say.itemD2(item, line);
        }
        // The item has passed isTypeLengthItem, and each number ends at its first non-digit.
        const std::uint16_t type = decimal16(item);
        const std::uint16_t length = decimal16(item.substr(item.find('[') + 1));
        if (scopes ? length > 8 : (length == 0 || length > 8)) {
            return scopes ? say.lengthS3(length, line) : say.lengthD3(length, line);
        }
        fields.emplace_back(type, length);
    }
    return std::nullopt;
}

}  // namespace

bool isTypeLengthItem(std::string_view item) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < item.size() && isDigit(item[i])) {
            ++i;
        }
        return i > start;
    };
    const auto spacesAndTabs = [&] {
        while (i < item.size() && (item[i] == ' ' || item[i] == '\t')) {
            ++i;
        }
    };
    if (!digits() || i == item.size() || item[i] != '[') {
        return false;
    }
    ++i;
    spacesAndTabs();
    if (!digits()) {
        return false;
    }
    spacesAndTabs();
    return i + 1 == item.size() && item[i] == ']';
}

TemplateRead readTemplateText(std::string_view content, std::string_view fileName) {
    TemplateRead read;
    std::vector<DataTemplate>& dataTemplates = read.templates.dataTemplates;
    std::vector<OptionTemplate>& optionTemplates = read.templates.optionTemplates;
    const auto stop = [&read](std::string message) {
        read.outcome = Outcome::error(std::move(message));
        return std::move(read);
    };
    const Messages say(fileName);
    State state = State::header;
    bool optionTemplate = false;
    std::uint64_t lineNumber = 0;
    std::size_t pos = 0;
    bool metEnd = false;
    while (!metEnd) {
        // A final line feed is followed by one more, empty, line: the read that meets the end.
        std::string_view line;
        const std::size_t feed = content.find('\n', pos);
        if (feed == std::string_view::npos) {
            line = content.substr(pos);
            metEnd = true;
        } else {
            line = content.substr(pos, feed - pos);
            pos = feed + 1;
        }
        line = withoutTrailingSpaces(line);
        ++lineNumber;

        LineCursor cursor(line);
        switch (state) {
            case State::header: {
                if (line.empty()) {
                    break;
                }
                const std::string_view keyword = cursor.word();
                if (equalsIgnoringCase(keyword, "Template")) {
                    optionTemplate = false;
                } else if (equalsIgnoringCase(keyword, "OptionTemplate")) {
                    optionTemplate = true;
                } else {
                    return stop(say.keywordH1(keyword, lineNumber));
                }
                const std::optional<std::int64_t> id = cursor.integer();
                if (!id) {
                    return stop(say.missingIdH2(lineNumber));
                }
                if (*id <= 255) {
                    return stop(say.idTooSmallH3(lineNumber));
                }
                if (*id > 65535) {
                    return stop(say.idTooLarge(lineNumber));
                }
                if (!cursor.word().empty()) {
                    return stop(say.extraDataH4(lineNumber));
                }
                const auto templateId = static_cast<std::uint16_t>(*id);
                if (optionTemplate) {
                    optionTemplates.emplace_back(templateId);
                    state = State::scopes;
                } else {
                    dataTemplates.emplace_back(templateId);
                    state = State::data;
                }
                break;
            }
            case State::scopes: {
                const std::string_view keyword = cursor.word();
                if (!equalsIgnoringCase(keyword, "scopes")) {
                    return stop(say.keywordS1(keyword, lineNumber));
                }
                if (auto fault = readItems(cursor, true, optionTemplates.back().scopeFields, say,
                                           lineNumber)) {
                    return stop(std::move(*fault));
                }
                state = State::data;
                break;
            }
            case State::data: {
                const std::string_view keyword = cursor.word();
                if (!equalsIgnoringCase(keyword, "data")) {
                    return stop(say.keywordD1(keyword, lineNumber));
                }
                std::vector<TemplateBase::TypeLength>& fields =
                    optionTemplate ? optionTemplates.back().optionFields
                                   : dataTemplates.back().dataFields;
                if (auto fault = readItems(cursor, false, fields, say, lineNumber)) {
                    return stop(std::move(*fault));
                }
                state = State::header;
                break;
            }
        }
    }
    // A template cut short by the end of the file reads as if an empty line followed.
    if (state == State::scopes) {
        return stop(say.keywordS1("", lineNumber + 1));
    }
    if (state == State::data) {
        return stop(say.keywordD1("", lineNumber + 1));
    }
    return read;
}

TemplateRead readTemplateDef(const char* fileName) {
    // A file that cannot be opened reads as an empty one; a read that fails ends the file.
    std::string content;
    if (const UniqueFile file(std::fopen(fileName, "rb")); file) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) {
            content.append(buf, n);
        }
    }
    return readTemplateText(content, fileName);
}

}  // namespace tallyx::pktsynth
