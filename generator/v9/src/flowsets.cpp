// Flowsets and packets of version 9: padding, the size limit, records written in place, the header.
#include "pktsynth/v9/flowsets.hpp"

#include <array>
#include <cstring>
#include <span>
#include <string>

namespace tallyx::pktsynth {

namespace {

using Fields = std::span<const TemplateBase::TypeLength>;

// Writes the low field.length bytes of v for each field in order (lengths 0 to 8), most
// significant first, so that the record ends at end; returns where it starts. Each field gets the
// 8 bytes of v that end where the field ends: going from the last field to the first, the leading
// bytes of every store are written over by the fields before it, and the first field's store
// writes up to 8 bytes in front of the record, which must lie in the same buffer.
std::uint8_t* writeLowBytesOfEachEndingAt(std::uint8_t* end, Fields fields, std::uint64_t v) {
    for (auto f = fields.rbegin(); f != fields.rend(); ++f) {
        putBe64(end - 8, v);
        end -= f->length;
    }
    return end;
}

// Records up to this many 8-byte words long are built in registers.
constexpr std::size_t kMaxRecordWords = 4;  // the four values of writeRecordsAsWords

// Writes the record for counter c at image + 8; the 8 bytes in front take the stores that start
// early.
void writeRecordImage(std::uint8_t* image, Fields first, Fields second, std::size_t recordBytes,
                      std::uint64_t c) {
    writeLowBytesOfEachEndingAt(writeLowBytesOfEachEndingAt(image + 8 + recordBytes, second, c),
                                first, c);
}

// count records (1 or more) from at on, for the counters c, the step of c, ...; returns the
// counter after the last. Each record goes out as W whole words, so its last store runs up to
// 8 * W - recordBytes bytes past it: the next record writes over them, and the caller leaves room
// for them past the last. A step that does not carry out of the counter's lowest byte adds one to
// the last byte of every field and changes no other byte, so the words only need that added.
template <std::size_t W>
std::uint64_t writeRecordsAsWords(std::uint8_t* at, std::size_t count, Fields first, Fields second,
                                  std::size_t recordBytes, std::uint64_t c,
                                  std::uint32_t UniqueRecordCount) {
    std::uint8_t lastBytes[32] = {};
    std::size_t end = 0;
    for (const Fields fields : {first, second}) {
        for (const TemplateBase::TypeLength& f : fields) {
            end += f.length;
            if (f.length != 0) {
                lastBytes[end - 1] = 1;
            }
        }
    }
    // One named value per word, so that the words stay in registers.
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::memcpy(&s0, lastBytes, 8);
    std::memcpy(&s1, lastBytes + 8, 8);
    std::memcpy(&s2, lastBytes + 16, 8);
    std::memcpy(&s3, lastBytes + 24, 8);
    std::uint64_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
    // The record's bytes, then zeros.
    std::uint8_t image[8 + 32] = {};
    const auto load = [&] {
        writeRecordImage(image, first, second, recordBytes, c);
        std::memcpy(&w0, image + 8, 8);
        std::memcpy(&w1, image + 16, 8);
        std::memcpy(&w2, image + 24, 8);
        std::memcpy(&w3, image + 32, 8);
    };
    load();
    for (std::size_t i = 1;; ++i) {
        std::memcpy(at, &w0, 8);
        if constexpr (W > 1) {
            std::memcpy(at + 8, &w1, 8);
        }
        if constexpr (W > 2) {
            std::memcpy(at + 16, &w2, 8);
        }
        if constexpr (W > 3) {
            std::memcpy(at + 24, &w3, 8);
        }
        at += recordBytes;
        if (i == count) {
            break;
        }
        if (c < UniqueRecordCount && (c & 0xff) != 0xff) {
            ++c;
            w0 += s0;
            w1 += s1;
            w2 += s2;
            w3 += s3;
        } else {
            c = TemplateDataBase::increment(c, UniqueRecordCount);
            load();
        }
    }
    return TemplateDataBase::increment(c, UniqueRecordCount);
}

}  // namespace

void FlowSetBase::getBytes(ByteStream& out) const {
    const std::size_t length = v9::flowsetLength(body_.size());
    std::uint8_t* at = out.extend(length);
    // The length field is 16 bits wide; a flowset that big never fits a packet anyway.
    v9::writeFlowsetHeader(at, flowSetId, static_cast<std::uint16_t>(length));
    if (body_.size() != 0) {
        std::memcpy(at + headerSize(), body_.bytes().data(), body_.size());
    }
    const std::size_t written = headerSize() + body_.size();
    std::memset(at + written, 0, length - written);
}

void V9Packet::addEncoded(std::span<const std::uint8_t> flowset) {
    if (stop_ != Stop::none) {
        return;
    }
    if (flowset.size() > v9::kMaxPacket - size_) {
        stop_ = Stop::capacityExceeded;
        return;
    }
    std::memcpy(bytes_ + size_, flowset.data(), flowset.size());
    size_ += flowset.size();
    ++flowSets_;
}

void V9Packet::addRecords(V9Data& records, std::int32_t n, std::uint32_t UniqueRecordCount) {
    addRecordsOf(records.getTemplateId(), records, records.dataTemplate->dataFields, {}, n,
                 UniqueRecordCount);
}

void V9Packet::addRecords(OptionData& records, std::int32_t n, std::uint32_t UniqueRecordCount) {
    addRecordsOf(records.getTemplateId(), records, records.optionTemplate->scopeFields,
                 records.optionTemplate->optionFields, n, UniqueRecordCount);
}

void V9Packet::addRecordsOf(std::uint16_t id, TemplateDataBase& records,
                            std::span<const TemplateBase::TypeLength> first,
                            std::span<const TemplateBase::TypeLength> second, std::int32_t n,
                            std::uint32_t UniqueRecordCount) {
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
    std::size_t recordBytes = 0;
    std::uint16_t refused = 0;  // the first field too long to write, in record order
    for (const auto fields : {first, second}) {
        for (const TemplateBase::TypeLength& f : fields) {
            if (f.length > 8) {
                refused = refused == 0 ? f.length : refused;
            } else {
                recordBytes += f.length;
            }
        }
    }
    std::uint64_t counter = records.counter;
    const auto step = [&] { counter = TemplateDataBase::increment(counter, UniqueRecordCount); };
    const std::size_t length = v9::flowsetLength(count * recordBytes);
    if (stop_ == Stop::none && count != 0 && refused != 0) {
        stop_ = Stop::refusedFieldLength;
        refusedFieldLength_ = refused;
    } else if (stop_ == Stop::none && length > v9::kMaxPacket - size_) {
        stop_ = Stop::capacityExceeded;
    }
    if (stop_ != Stop::none) {
        // The counters move on as if the records had been written; the packet goes nowhere.
        for (std::size_t i = 0; i < count; ++i) {
            step();
        }
        records.counter = counter;
        return;
    }
    // The records go straight to their place in the packet, behind the room for the flowset
    // header; the header is written once their length is known.
    std::uint8_t* const start = bytes_ + size_;
    std::uint8_t* const firstRecord = start + FlowSetBase::headerSize();
    std::uint8_t* at = firstRecord + count * recordBytes;
    const std::size_t words = (recordBytes + 7) / 8;
    const bool roomPastLast =
        words * 8 - recordBytes <= static_cast<std::size_t>(bytes_ + v9::kMaxPacket - at);
    if (count != 0 && words != 0 && words <= kMaxRecordWords && roomPastLast) {
        switch (words) {
            case 1:
                counter = writeRecordsAsWords<1>(firstRecord, count, first, second, recordBytes,
                                                 counter, UniqueRecordCount);
                break;
            case 2:
                counter = writeRecordsAsWords<2>(firstRecord, count, first, second, recordBytes,
                                                 counter, UniqueRecordCount);
                break;
            case 3:
                counter = writeRecordsAsWords<3>(firstRecord, count, first, second, recordBytes,
                                                 counter, UniqueRecordCount);
                break;
            default:
                counter = writeRecordsAsWords<4>(firstRecord, count, first, second, recordBytes,
                                                 counter, UniqueRecordCount);
                break;
        }
    } else if (count != 0) {
        // Last record first: what each record's stores put in front of it is written over by the
        // record before it, and only what the first one puts there is kept aside and put back.
        // The counter of the last record follows from the cycle, in which the counter always is.
        std::uint8_t before[8];
        std::memcpy(before, firstRecord - 8, 8);
        std::uint64_t c = (counter - 1 + (count - 1)) % UniqueRecordCount + 1;
        counter = TemplateDataBase::increment(c, UniqueRecordCount);
        std::uint8_t* end = at;
        for (std::size_t i = 0; i < count; ++i) {
            end = writeLowBytesOfEachEndingAt(end, second, c);
            end = writeLowBytesOfEachEndingAt(end, first, c);
            c = c == 1 ? UniqueRecordCount : c - 1;
        }
        std::memcpy(firstRecord - 8, before, 8);
    }
    std::memset(at, 0, static_cast<std::size_t>(start + length - at));
    v9::writeFlowsetHeader(start, id, static_cast<std::uint16_t>(length));
    size_ += length;
    ++flowSets_;
    records.counter = counter;
}

Outcome V9Packet::status() const {
    switch (stop_) {
        case Stop::none:
            break;
        case Stop::capacityExceeded:
            return Outcome::error("internal error, v9 packet capacity exceeded");
        case Stop::refusedFieldLength:
            return Outcome::error("unexpected data field length: " +
                                  std::to_string(refusedFieldLength_));
    }
    return {};
}

std::span<const std::uint8_t> V9Packet::finish(const v9::PacketHeader& header) {
    v9::PacketHeader h = header;
    h.count = flowSets_;
    v9::writeHeader(bytes_, h);
    return {bytes_, size_};
}

}  // namespace tallyx::pktsynth
