// Continuity of pktsynth's version 5 sequence and record values over a long run.
#include "tallyx/soak/sequence.hpp"

#include "tallyx/classic.hpp"

namespace tallyx::soak {

using classic::Field;

void SequenceCheck::problem(const std::string& text) {
    if (report_.firstProblem.empty()) {
        report_.firstProblem = "datagram " + std::to_string(report_.datagrams) + ": " + text;
    }
}

void SequenceCheck::datagram(std::span<const std::uint8_t> bytes) {
    ++report_.datagrams;
    const classic::Layout& header = classic::kV5Header;
    const classic::Layout& record = classic::kV5Record;
    if (bytes.size() < header.size || classic::get(bytes.data(), header, Field::version) != 5) {
        ++report_.badDatagrams;
        problem("not a version 5 datagram");
        return;
    }
    const std::uint32_t count = classic::get(bytes.data(), header, Field::count);
    if (bytes.size() < header.size + std::size_t{count} * record.size) {
        ++report_.badDatagrams;
        problem("shorter than its count of " + std::to_string(count) + " records");
        return;
    }
    const std::uint32_t sequence = classic::get(bytes.data(), header, Field::flow_sequence);
    if (started_ && sequence != nextSequence_) {
        ++report_.gaps;
        // Unsigned difference: a jump forward across the 32-bit wrap is still a jump forward.
        const std::uint32_t jump = sequence - nextSequence_;
        if (jump < 0x80000000u) {
            report_.missingFlows += jump;
        }
        problem("flow_sequence " + std::to_string(sequence) + ", expected " +
                std::to_string(nextSequence_));
    }
    started_ = true;
    nextSequence_ = sequence + count;
    // The sequence counts records from 0, so a record's place in the run is the sequence plus its
    // place in the datagram; below 2^32 records the place fixes its values.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* r = bytes.data() + header.size + std::size_t{i} * record.size;
        const std::uint64_t place = std::uint64_t{sequence} + i;
        const std::uint64_t closedCycles = place / cycle_;
        const auto srcaddr = static_cast<std::uint32_t>(place % cycle_ + 1);
        // The AS numbers step on every record but the one that closes a cycle.
        const auto srcAs = static_cast<std::uint32_t>((place - closedCycles + 1) % 65536);
        const std::uint32_t gotAddr = classic::get(r, record, Field::srcaddr);
        const std::uint32_t gotAs = classic::get(r, record, Field::src_as);
        if (gotAddr != srcaddr || classic::get(r, record, Field::dstaddr) != srcaddr ||
            classic::get(r, record, Field::srcport) != srcaddr % 65536 || gotAs != srcAs) {
            ++report_.badRecords;
            problem("record " + std::to_string(i) + " carries srcaddr " + std::to_string(gotAddr) +
                    " and src_as " + std::to_string(gotAs) + ", expected " +
                    std::to_string(srcaddr) + " and " + std::to_string(srcAs));
        }
        if (gotAddr == 1 && report_.records > 0) {
            ++report_.cycleWraps;
        }
        if (gotAs == 0 && lastSrcAs_ == 65535) {
            ++report_.asWraps;
        }
        lastSrcAs_ = gotAs;
        ++report_.records;
    }
}

}  // namespace tallyx::soak
