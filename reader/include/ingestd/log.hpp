// The daemon's log: time-prefixed lines, flushed at once; debug lines only when switched on.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

#define INGESTD_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace tallyx::ingestd {

// Room for the time prefix: "[" + the 24 characters of a ctime text + "] " and the terminator.
inline constexpr std::size_t kDateTimeSize = 32;

// "[" + the ctime text of t with its newline replaced by "] ", for example
// "[Sun Jan  1 00:00:00 2006] ".
void logDateTime(std::time_t t, char (&out)[kDateTimeSize]);

class Log {
  public:
    Log(std::FILE* out, std::FILE* err, bool debug) : out_(out), err_(err), debug_(debug) {}

    bool debugOn() const { return debug_; }
    std::FILE* out() const { return out_; }

    // Standard output, only with -debug.
    void debug(const char* fmt, ...) const INGESTD_PRINTF(2, 3);
    // Standard output.
    void info(const char* fmt, ...) const INGESTD_PRINTF(2, 3);
    // Standard error (warnings and errors).
    void error(const char* fmt, ...) const INGESTD_PRINTF(2, 3);

  private:
    std::FILE* out_;
    std::FILE* err_;
    bool debug_;
};

// Writes the line to standard error with the time prefix and ends the process with status 1.
[[noreturn]] void fatalExit(const char* text);

}  // namespace tallyx::ingestd
