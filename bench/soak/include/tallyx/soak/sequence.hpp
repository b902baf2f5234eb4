// Checks pktsynth's version 5 datagrams, as a receiver recorded them, for continuity over a long
// run: flow_sequence goes on from datagram to datagram by the records each carried, and every
// record's varying values are those of its place in the run, across every wrap of the value cycle
// (-e) and of the 16-bit AS numbers.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tallyx::soak {

struct SequenceReport {
    std::uint64_t datagrams = 0;
    std::uint64_t records = 0;
    std::uint64_t gaps = 0;          // datagrams whose flow_sequence is not the expected one
    std::uint64_t missingFlows = 0;  // records skipped by forward jumps of flow_sequence
    std::uint64_t badRecords = 0;    // records whose values are not those of their place
    std::uint64_t badDatagrams = 0;  // not version 5, or shorter than their count says
    std::uint64_t cycleWraps = 0;    // records that start the value cycle again (srcaddr 1)
    std::uint64_t asWraps = 0;       // records whose src_as went from 65535 to 0
    std::string firstProblem;        // the first problem met, for the report
    bool ok() const { return gaps == 0 && badRecords == 0 && badDatagrams == 0 && records > 0; }
};

class SequenceCheck {
  public:
    // The generator's -e: records in one cycle of the varying values.
    explicit SequenceCheck(std::uint32_t uniqueRecordCount) : cycle_(uniqueRecordCount) {}

    // The next datagram as received (a datafile record may carry zero filler after it).
    void datagram(std::span<const std::uint8_t> bytes);
    const SequenceReport& report() const { return report_; }

  private:
    void problem(const std::string& text);

    std::uint32_t cycle_;
    bool started_ = false;
    std::uint32_t nextSequence_ = 0;
    std::uint32_t lastSrcAs_ = 0;
    SequenceReport report_;
};

}  // namespace tallyx::soak
