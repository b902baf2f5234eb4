// How a step of pktsynth ended: done, or stopped with the usage text or a fatal error. Only the
// program's top-level function prints a stop and ends the program.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tallyx::pktsynth {

class [[nodiscard]] Outcome {
  public:
    enum class Kind : std::uint8_t {
        done,
        usage,  // a bad command line: the usage text, status 1
        error,  // "Error: " and the text, status 1
    };

    // Done; holds no text, so the send path returns it without touching the heap.
    Outcome() = default;
    static Outcome usage() { return Outcome(Kind::usage, {}); }
    static Outcome error(std::string text) { return Outcome(Kind::error, std::move(text)); }

    Kind kind() const { return kind_; }
    bool done() const { return kind_ == Kind::done; }
    // What follows "Error: " for an error; empty otherwise.
    const std::string& text() const { return text_; }

  private:
    Outcome(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_ = Kind::done;
    std::string text_;
};

}  // namespace tallyx::pktsynth
