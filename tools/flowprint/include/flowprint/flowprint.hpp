// flowprint: receives Tallyx export datagrams on a UDP port and prints them field by field, or
// only acknowledges them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "flowprint/json_lines.hpp"
#include "tallyx/flowtool.hpp"
#include "tallyx/received.hpp"
#include "tallyx/time_text.hpp"

namespace tallyx::flowprint {

struct Settings {
    std::uint16_t port = flowtool::kDefaultPort;
    int socketBuffer = flowtool::kDefaultSocketBuffer;
    bool ackOnly = false;     // -a
    bool json = false;        // -j: JSON lines instead of text
    bool sequence = false;    // -L: sequence accounting, reported at the end
    std::string captureFile;  // -r: read this capture instead of the socket
    std::string filter;       // -F: only the capture's packets that match this expression
};

// Reads the options "p:s:ahjLr:F:"; false when the usage text is due (-F without -r included).
bool parseOptions(int argc, char** argv, Settings& settings);
void printUsage(std::FILE* err, const char* program);

// Decodes received datagrams and prints what they hold, as text or as JSON lines, keeping the
// counters across them.
class Printer {
  public:
    Printer(std::FILE* out, std::FILE* err, const char* program, bool ackOnly, bool json = false);

    // Prints one datagram; false after writing the message of a datagram that ends the run.
    bool print(Received& datagram, const Origin& origin);
    // The JSON lines' writer (nullptr for text), for what a run prints after the datagrams.
    json::Writer* jsonWriter() { return json_ ? &json_->writer() : nullptr; }

    std::int32_t datagramNumber() const { return static_cast<std::int32_t>(datagramNumber_); }
    std::int32_t flowTotal() const { return static_cast<std::int32_t>(flowTotal_); }

  private:
    void summary(const Received& d, const char* sender);
    void flowsets(std::span<const std::uint8_t> datagram);
    const char* timeText(std::uint32_t secs);

    std::FILE* out_;
    std::FILE* err_;
    const char* program_;
    bool ackOnly_;
    std::optional<JsonLines> json_;
    // Both are 32-bit signed counters that wrap; kept unsigned so that wrapping is defined.
    std::uint32_t datagramNumber_ = 0;
    std::uint32_t flowTotal_ = 0;
    // Datagrams of one burst carry the same export time: its text is made once.
    std::uint32_t timeSecs_ = 0;
    bool timeValid_ = false;
    TimeText time_{};
};

// Prints every export datagram of a capture as if received from its source address, then one
// line on `err` for each reason some packets were skipped; returns the exit status (0 at the end
// of the file).
int printCapture(const Settings& settings, const char* program, std::FILE* out, std::FILE* err);

// Receives and prints until a signal or a datagram that ends the run, or prints a capture (-r);
// returns the exit status.
int run(const Settings& settings, const flowtool::ToolContext& context);

inline constexpr flowtool::Program<Settings> kProgram{"flowprint", flowtool::SignalUse::exitAtOnce,
                                                      parseOptions, printUsage, run};

}  // namespace tallyx::flowprint
