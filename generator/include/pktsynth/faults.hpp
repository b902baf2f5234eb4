// Faults injected on purpose (-X): their names, the -X text, and what they do to the datagrams of
// a run at their fixed positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pktsynth/settings.hpp"

namespace tallyx::pktsynth {

class DatagramSource;

// How often a fault hits when -X gives no number.
inline constexpr std::uint32_t kDefaultFaultEvery = 100;
// The version field of a datagram hit by the version fault.
inline constexpr std::uint16_t kUnknownVersion = 99;

// The fault of a name, compared ignoring case, or none.
std::optional<FaultKind> faultNamed(std::string_view name);
std::string_view faultName(FaultKind kind);
bool isVersion9Fault(FaultKind kind);
// The faults of a -X text: <fault>[:<every>][,<fault>[:<every>]]..., every a whole number from 1
// to 4294967295 in decimal, each fault at most once. False for any other text.
bool readFaults(const char* text, std::vector<FaultSpec>& faults);

// The faults of a run at their positions. Datagram k of the run (counting from 1, in the order
// the datagrams are built) is hit by each fault whose every divides k. Several faults on one
// datagram: gap hides every other fault; the others all apply, those that change bytes in the
// order retemplate, zerofield, notemplate, overlength, count, version, cut; a datagram that both
// dup and swap hit goes out twice after the next one. swap never hits the last datagram of the
// run, nor the datagram right after one it holds back.
class Faults {
  public:
    // What happens to a datagram besides its bytes.
    struct Order {
        bool send = true;       // false: gap
        bool twice = false;     // dup
        bool holdBack = false;  // swap: it goes out right after the next datagram
    };

    explicit Faults(const Settings& settings);

    bool any() const { return !faults_.empty(); }
    // Applies the faults that hit the next datagram of the run, whose bytes are the first length
    // bytes of buffer (cut shortens length); afterHeld: the datagram before it is held back.
    Order apply(std::span<std::uint8_t> buffer, std::size_t& length, const DatagramSource& source,
                bool afterHeld);
    // The final line: each fault of -X with the datagrams it hit, in the order given.
    void printInjected(std::FILE* out) const;

  private:
    struct Fault {
        FaultKind kind;
        std::uint32_t every;
        std::uint64_t next;  // the next datagram it hits
        std::uint64_t injected = 0;
    };

    // The fault of the kind if it hits datagram k_, else null.
    Fault* hitting(FaultKind kind);
    // What the faults do to datagram k_, which one of them hits.
    Order applyAt(std::span<std::uint8_t> buffer, std::size_t& length, const DatagramSource& source,
                  bool afterHeld);

    std::vector<Fault> faults_;
    const bool optionPackets_;
    const std::uint64_t packets_;
    // The lowest flowset id above 255 that no template of the run has (notemplate).
    std::uint16_t unusedTemplateId_ = 256;
    std::uint64_t k_ = 0;
    // The next datagram any fault hits: the others pass at the cost of one comparison.
    std::uint64_t nextHit_ = UINT64_MAX;
};

}  // namespace tallyx::pktsynth
