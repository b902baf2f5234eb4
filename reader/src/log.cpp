// Time-prefixed log lines, each written whole with one call and flushed.
#include "ingestd/log.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "tallyx/time_text.hpp"

namespace tallyx::ingestd {
namespace {

// Longer messages are cut; none of the daemon's own comes near this.
constexpr std::size_t kLineSize = 512;

void writeLine(std::FILE* stream, const char* fmt, std::va_list args) {
    char line[kLineSize];
    char prefix[kDateTimeSize];
    logDateTime(std::time(nullptr), prefix);
    std::size_t used = std::strlen(prefix);
    std::memcpy(line, prefix, used);
    const int n = std::vsnprintf(line + used, kLineSize - used - 1, fmt, args);
    if (n > 0) {
        used += std::min(static_cast<std::size_t>(n), kLineSize - used - 2);
    }
    line[used++] = '\n';
    std::fwrite(line, 1, used, stream);
    std::fflush(stream);
}

}  // namespace

void logDateTime(std::time_t t, char (&out)[kDateTimeSize]) {
    TimeText text = ctimeText(t);
    // A time that has no ctime text comes back as an empty line.
    if (text[0] == '\n') {
        std::snprintf(out, sizeof out, "[?] ");
        return;
    }
    text[std::strcspn(text.data(), "\n")] = '\0';
    std::snprintf(out, sizeof out, "[%s] ", text.data());
}

void Log::debug(const char* fmt, ...) const {
    if (!debug_) {
        return;
    }
    std::va_list args;
    va_start(args, fmt);
    writeLine(out_, fmt, args);
    va_end(args);
}

void Log::info(const char* fmt, ...) const {
    std::va_list args;
    va_start(args, fmt);
    writeLine(out_, fmt, args);
    va_end(args);
}

void Log::error(const char* fmt, ...) const {
    std::va_list args;
    va_start(args, fmt);
    writeLine(err_, fmt, args);
    va_end(args);
}

void fatalExit(const char* text) {
    Log(stdout, stderr, false).error("%s", text);
    std::exit(1);
}

}  // namespace tallyx::ingestd
