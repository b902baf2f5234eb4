// Test builders of export datagrams.
#include "tallyx/test/datagrams.hpp"

#include <arpa/inet.h>

#include <stdexcept>

#include "tallyx/bytes.hpp"

namespace tallyx::test {

using classic::Field;

std::uint32_t ipv4(const std::string& dotted) {
    std::uint8_t bytes[4];
    if (inet_pton(AF_INET, dotted.c_str(), bytes) != 1) {
        throw std::runtime_error("bad address " + dotted);
    }
    return be32(bytes);
}

// Takes the header and record layouts from classic::versionInfo and throws for a version that has
// none. The buffer is zero-filled, so every field the test does not set reads as zero. Version and
// count are written at once, and version 8 also gets its aggregation scheme and aggregation
// version.
ClassicBuilder::ClassicBuilder(std::uint16_t version, std::size_t records, std::uint8_t scheme) {
    const classic::VersionInfo* info = classic::versionInfo(version);
    if (info == nullptr) {
        throw std::invalid_argument("not a fixed-record version");
    }
    header_ = info->header;
    record_ = info->record;
    if (version == 8) {
        const classic::Scheme* s = classic::scheme(scheme);
        // An unknown scheme still gets a datagram; its records are taken as 32 bytes each.
        static constexpr classic::Layout kOpaque{"opaque", 32, {}};
        record_ = s != nullptr ? s->record : &kOpaque;
    }
    bytes_.assign(header_->size + records * record_->size, 0);
    classic::set(bytes_.data(), *header_, Field::version, version);
    classic::set(bytes_.data(), *header_, Field::count, static_cast<std::uint32_t>(records));
    if (version == 8) {
        classic::set(bytes_.data(), *header_, Field::aggregation, scheme);
        classic::set(bytes_.data(), *header_, Field::agg_version, classic::kV8AggVersion);
    }
}

ClassicBuilder& ClassicBuilder::header(Field f, std::uint32_t v) {
    classic::set(bytes_.data(), header_->at(f), v);
    return *this;
}

// Throws if the record layout has no such field, which place reports as size 0. The whole record
// must lie inside the buffer, so after cut() a record that was cut short can no longer be written.
ClassicBuilder& ClassicBuilder::record(std::size_t index, Field f, std::uint32_t v) {
    const classic::FieldSpec s = record_->place(f);
    if (s.size == 0) {
        throw std::invalid_argument("the record layout has no field " +
                                    std::string(classic::fieldName(f)));
    }
    // Records follow the header back to back, so record i starts at header size + i × record size.
    const std::size_t at = header_->size + index * record_->size;
    if (at + record_->size > bytes_.size()) {
        throw std::out_of_range("record index beyond the datagram");
    }
    classic::set(bytes_.data() + at, s, v);
    return *this;
}

ClassicBuilder& ClassicBuilder::each(Field f, std::uint32_t base, std::uint32_t step) {
    // The record count comes from the buffer's current length, not from the header count. It
    // therefore follows padTo() and cut(), and ignores count(). Record i gets base + i × step,
    // which wraps modulo 2^32; with base 1 and step 0 every record holds 1.
    const std::size_t n = (bytes_.size() - header_->size) / record_->size;
    for (std::size_t i = 0; i < n; ++i) {
        record(i, f, base + static_cast<std::uint32_t>(i) * step);
    }
    return *this;
}

// Changes only the header count and leaves the buffer as it is, so a test can make the count
// disagree with the records actually present.
ClassicBuilder& ClassicBuilder::count(std::uint16_t c) {
    classic::set(bytes_.data(), *header_, Field::count, c);
    return *this;
}

// Only grows the buffer, with zero bytes; a shorter length does nothing.
ClassicBuilder& ClassicBuilder::padTo(std::size_t length) {
    if (length > bytes_.size()) {
        bytes_.resize(length, 0);
    }
    return *this;
}

// Only shrinks the buffer; a longer length does nothing.
ClassicBuilder& ClassicBuilder::cut(std::size_t length) {
    if (length < bytes_.size()) {
        bytes_.resize(length);
    }
    return *this;
}

V9Builder& V9Builder::sysUptime(std::uint32_t v) {
    header_.sysUptime = v;
    return *this;
}

V9Builder& V9Builder::unixSecs(std::uint32_t v) {
    header_.unixSecs = v;
    return *this;
}

V9Builder& V9Builder::sequence(std::uint32_t v) {
    header_.sequence = v;
    return *this;
}

V9Builder& V9Builder::sourceId(std::uint32_t v) {
    header_.sourceId = v;
    return *this;
}

// Marks the count as set, so bytes() keeps this value instead of the number of flowsets.
V9Builder& V9Builder::count(std::uint16_t c) {
    header_.count = c;
    countSet_ = true;
    return *this;
}

// Encodes each template as its id, its field count, then a type and length per field, all as
// big-endian 16-bit words. For kHelpFields256 that is 2 + 2 + 4 × 4 = 20 bytes. All the templates
// of one call go into a single template flowset.
V9Builder& V9Builder::templates(
    std::initializer_list<
        std::pair<std::uint16_t, std::vector<std::pair<std::uint16_t, std::uint16_t>>>>
        templates) {
    std::vector<std::uint8_t> body;
    auto put16 = [&body](std::uint16_t v) {
        body.resize(body.size() + 2);
        putBe16(body.data() + body.size() - 2, v);
    };
    for (const auto& [id, fields] : templates) {
        put16(id);
        put16(static_cast<std::uint16_t>(fields.size()));
        for (const auto& [type, length] : fields) {
            put16(type);
            put16(length);
        }
    }
    return flowset(v9::kTemplateFlowsetId, body);
}

V9Builder& V9Builder::flowset(std::uint16_t id, const std::vector<std::uint8_t>& body, bool pad) {
    // With pad the flowset length comes from v9::flowsetLength. Without it the length is exactly
    // the header plus the body, which lets v9Datagram hit an exact size. Any padding bytes stay
    // zero from the resize.
    const std::size_t length =
        pad ? v9::flowsetLength(body.size()) : v9::kFlowsetHeaderSize + body.size();
    const std::size_t at = body_.size();
    body_.resize(at + length, 0);
    v9::writeFlowsetHeader(body_.data() + at, id, static_cast<std::uint16_t>(length));
    // The body is copied after the 4-byte flowset header that writeFlowsetHeader fills in.
    std::copy(body.begin(), body.end(), body_.begin() + static_cast<std::ptrdiff_t>(at + 4));
    ++flowsets_;
    return *this;
}

// Appends bytes with no flowset header and without raising flowsets_, so the default header count
// does not include them.
V9Builder& V9Builder::raw(const std::vector<std::uint8_t>& bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
}

// Works on a copy of the header, so bytes() can be called again after further changes. Unless
// count() was called, the count is the number of flowsets added.
std::vector<std::uint8_t> V9Builder::bytes() const {
    std::vector<std::uint8_t> out(v9::kHeaderSize + body_.size());
    v9::PacketHeader h = header_;
    if (!countSet_) {
        h.count = flowsets_;
    }
    v9::writeHeader(out.data(), h);
    std::copy(body_.begin(), body_.end(), out.begin() + v9::kHeaderSize);
    return out;
}

std::vector<std::uint8_t> fullV5() {
    // Thirty version 5 records, with dPkts set by each() starting from 1.
    return ClassicBuilder(5, 30).each(classic::Field::dPkts, 1).bytes();
}

std::vector<std::uint8_t> v9Datagram(std::size_t size, std::uint8_t fill) {
    // The single flowset is unpadded, so the packet is exactly size bytes long. For size 100 the
    // flowset body has 100 − overhead bytes, all equal to fill.
    const std::size_t overhead = v9::kHeaderSize + v9::kFlowsetHeaderSize;
    if (size < overhead) {
        throw std::invalid_argument("a version 9 packet has at least 24 bytes");
    }
    return V9Builder()
        .flowset(256, std::vector<std::uint8_t>(size - overhead, fill), false)
        .bytes();
}

}  // namespace tallyx::test
