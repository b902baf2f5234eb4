// flowprint's JSON lines: the envelope of every datagram, the fixed-record versions' header and
// records, and version 9 flowsets with their templates and records.
#include "flowprint/json_lines.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tables.hpp"
#include "tallyx/bytes.hpp"
#include "tallyx/classic.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::flowprint {
namespace {

using classic::Field;
using Fields = std::span<const std::pair<std::uint16_t, std::uint16_t>>;

// The header fields of every fixed-record version, in wire order; padding is left out.
bool printedHeaderField(Field f) {
    return f != Field::pad && f != Field::pad1 && f != Field::pad2 && f != Field::reserved;
}

void fieldList(json::Writer& w, Fields fields) {
    w.beginArray();
    for (const auto& [type, length] : fields) {
        w.beginObject().key("type").number(type).key("length").number(length).endObject();
    }
    w.endArray();
}

}  // namespace

std::size_t V9Templates::KeyHash::operator()(const Key& k) const noexcept {
    const std::uint64_t rest = (std::uint64_t{k.sourceId} << 16) | k.id;
    return IpAddressHash{}(k.exporter) ^ (rest * 0x9e3779b97f4a7c15ull);
}

void V9Templates::remember(const IpAddress& exporter, std::uint32_t sourceId, std::uint16_t id,
                           Fields fields, std::size_t scopes) {
    const Key key{exporter, sourceId, id};
    auto found = templates_.find(key);
    if (found == templates_.end()) {
        if (templates_.size() >= kMaxTemplates) {
            return;
        }
        found = templates_.emplace(key, Template{}).first;
    }
    Template& t = found->second;
    // Exporters repeat their templates in packet after packet: only a change is stored.
    if (t.scopes == scopes &&
        std::equal(t.fields.begin(), t.fields.end(), fields.begin(), fields.end())) {
        return;
    }
    t.fields.assign(fields.begin(), fields.end());
    t.scopes = scopes;
    t.recordSize = 0;
    for (const auto& f : fields) {
        t.recordSize += f.second;
    }
}

const V9Templates::Template* V9Templates::find(const IpAddress& exporter, std::uint32_t sourceId,
                                               std::uint16_t id) const {
    const auto found = templates_.find(Key{exporter, sourceId, id});
    return found != templates_.end() ? &found->second : nullptr;
}

void bufferJsonLines(std::FILE* out) {
    std::setvbuf(out, nullptr, _IOFBF, json::Writer::kBufferSize);
}

void JsonLines::envelope(const Origin& origin, const char* exporter) {
    out_.beginObject();
    out_.key("exporter").string(exporter);
    out_.key("port").number(origin.port);
    out_.key("time_ns").signedNumber(origin.timeNs);
}

void JsonLines::acknowledgment(const Origin& origin, const char* exporter, const Received& d) {
    // The line of every datagram with -a, made in one go: the address text needs no escape.
    const std::string_view address(exporter);
    const auto text = [](char* p, std::string_view s) { return std::copy(s.begin(), s.end(), p); };
    out_.rawValue(address.size() + 80, [&](char* p) {
        p = text(p, "{\"exporter\":\"");
        p = text(p, address);
        p = text(p, "\",\"port\":");
        p = std::to_chars(p, p + 5, origin.port).ptr;
        p = text(p, ",\"time_ns\":");
        p = std::to_chars(p, p + 20, origin.timeNs).ptr;
        p = text(p, ",\"version\":");
        p = std::to_chars(p, p + 5, d.version()).ptr;
        *p++ = '}';
        return p;
    });
    out_.endLine();
}

void JsonLines::content(const Origin& origin, const char* exporter, Received& d,
                        std::int32_t datagramNumber, std::int32_t flowTotal) {
    envelope(origin, exporter);
    out_.key("datagramNumber").signedNumber(datagramNumber);
    out_.key("flowTotal").signedNumber(flowTotal);
    if (d.version() == v9::kVersion) {
        v9Packet(origin, d.bytes());
    } else {
        classicHeader(d);
        classicRecords(d);
    }
    out_.endObject().endLine();
}

void JsonLines::classicHeader(const Received& d) {
    for (const classic::FieldSpec& f : classic::versionInfo(d.version())->header->fields) {
        if (printedHeaderField(f.field)) {
            out_.key(classic::fieldName(f.field)).number(d.header(f.field));
        }
    }
}

namespace {

// A table's records as JSON objects, made like its text rows: the text before each column's
// value (the brace or comma and the field's name) is made once per table, each in a slot of
// fixed size so that its copy is one move of known size.
class RecordText {
  public:
    static constexpr std::size_t kSlot = 32;

    explicit RecordText(const Table& t) : table_(&t) {
        for (std::size_t c = 0; c < t.columnCount; ++c) {
            const std::string before = std::string(c == 0 ? "{\"" : ",\"") +
                                       std::string(classic::fieldName(t.columns[c].place.field)) +
                                       "\":";
            before.copy(before_[c].data(), kSlot);
            length_[c] = std::min(before.size(), kSlot);
        }
    }

    // A record's object is at most: every column's text before its value, and a value of at most
    // 15 characters and its quotes; and the slack of a slot copied whole.
    static constexpr std::size_t kBound = 1 + kMaxColumns * (kSlot + 17) + kSlot;

    // Writes the record's object from p on; returns its end.
    char* write(const std::uint8_t* record, char* p) const {
        for (std::size_t c = 0; c < table_->columnCount; ++c) {
            const Column& column = table_->columns[c];
            std::memcpy(p, before_[c].data(), kSlot);
            p += length_[c];
            const std::uint32_t v = classic::get(record, column.place);
            if (column.address) {
                *p++ = '"';
                for (int shift = 24; shift >= 0; shift -= 8) {
                    p = std::to_chars(p, p + 3, (v >> shift) & 0xff).ptr;
                    *p++ = '.';
                }
                p[-1] = '"';
            } else {
                p = std::to_chars(p, p + 10, v).ptr;
            }
        }
        *p++ = '}';
        return p;
    }

    const Table* table() const { return table_; }

  private:
    const Table* table_;
    std::array<std::array<char, kSlot>, kMaxColumns> before_{};
    std::array<std::size_t, kMaxColumns> length_{};
};

const RecordText& recordText(const Table& t) {
    static const std::vector<RecordText> texts = [] {
        std::vector<RecordText> all{RecordText(kV1Table), RecordText(kV5Table),
                                    RecordText(kV7Table)};
        for (const Table& v8 : kV8Tables) {
            all.emplace_back(v8);
        }
        return all;
    }();
    for (const RecordText& r : texts) {
        if (r.table() == &t) {
            return r;
        }
    }
    return texts.front();  // every table is in the list
}

}  // namespace

void JsonLines::classicRecords(Received& d) {
    const Table* t = tableOf(d);
    if (t == nullptr) {
        return;
    }
    const RecordText& text = recordText(*t);
    out_.key("records").beginArray();
    for (std::size_t i = 0; i < d.count(); ++i) {
        const std::uint8_t* record = d.record(i);
        out_.rawValue(RecordText::kBound, [&](char* p) { return text.write(record, p); });
    }
    out_.endArray();
}

void JsonLines::v9Packet(const Origin& origin, std::span<const std::uint8_t> packet) {
    v9::PacketHeader h;
    v9::readHeader(packet, h);  // a packet that Received took as version 9 holds its header
    out_.key("version").number(h.version);
    out_.key("count").number(h.count);
    out_.key("SysUptime").number(h.sysUptime);
    out_.key("unix_secs").number(h.unixSecs);
    out_.key("sequence").number(h.sequence);
    out_.key("source_id").number(h.sourceId);
    out_.key("flowsets").beginArray();
    // The flowsets the text shows, the same walk.
    v9::FlowsetWalker walk(packet);
    v9::Flowset f;
    while (walk.next(f)) {
        out_.beginObject().key("flowset_id").number(f.id).key("length").number(f.length);
        if (f.id == v9::kTemplateFlowsetId || f.id == v9::kOptionTemplateFlowsetId) {
            templateFlowset(origin, h.sourceId, f.id == v9::kOptionTemplateFlowsetId, f.body);
        } else if (f.id >= v9::kMinDataFlowsetId) {
            if (const V9Templates::Template* t =
                    templates_.find(origin.exporter, h.sourceId, f.id)) {
                dataRecords(*t, f.body);
            }
        }
        out_.endObject();
    }
    out_.endArray();
}

void JsonLines::templateFlowset(const Origin& origin, std::uint32_t sourceId, bool options,
                                std::span<const std::uint8_t> body) {
    out_.key(options ? "option_templates" : "templates").beginArray();
    ByteReader r(body);
    // What is too short for another template record is padding; a record cut short ends the
    // flowset.
    const std::size_t recordHeader = options ? 6 : 4;
    while (r.remaining() >= recordHeader) {
        std::uint16_t id = 0;
        std::size_t scopeBytes = 0;
        std::size_t fieldBytes = 0;
        r.u16(id);
        if (options) {
            std::uint16_t scopeLength = 0;
            std::uint16_t optionLength = 0;
            r.u16(scopeLength);
            r.u16(optionLength);
            scopeBytes = scopeLength;
            fieldBytes = optionLength;
        } else {
            std::uint16_t count = 0;
            r.u16(count);
            fieldBytes = count * std::size_t{4};
        }
        if (scopeBytes % 4 != 0 || fieldBytes % 4 != 0 || !r.has(scopeBytes + fieldBytes)) {
            break;
        }
        fields_.clear();
        for (std::size_t i = 0; i < (scopeBytes + fieldBytes) / 4; ++i) {
            std::uint16_t type = 0;
            std::uint16_t length = 0;
            r.u16(type);
            r.u16(length);
            fields_.emplace_back(type, length);
        }
        const std::size_t scopes = scopeBytes / 4;
        templates_.remember(origin.exporter, sourceId, id, fields_, scopes);
        out_.beginObject().key("template_id").number(id);
        if (options) {
            out_.key("scopes");
            fieldList(out_, Fields(fields_).first(scopes));
            out_.key("options");
            fieldList(out_, Fields(fields_).subspan(scopes));
        } else {
            out_.key("fields");
            fieldList(out_, fields_);
        }
        out_.endObject();
    }
    out_.endArray();
}

void JsonLines::dataRecords(const V9Templates::Template& t, std::span<const std::uint8_t> body) {
    out_.key("types").beginArray();
    for (const auto& f : t.fields) {
        out_.number(f.first);
    }
    out_.endArray();
    out_.key("records").beginArray();
    // Whole records only: what is left is padding (or a record cut short). Records shorter than
    // the padding may fit in it: zero bytes within the last three, after the last record that
    // holds any other byte, are taken as padding.
    constexpr std::size_t kMostPadding = 3;
    std::size_t records = t.recordSize != 0 ? body.size() / t.recordSize : 0;
    while (records != 0 && (records - 1) * t.recordSize + kMostPadding >= body.size() &&
           std::all_of(body.begin() + static_cast<std::ptrdiff_t>((records - 1) * t.recordSize),
                       body.begin() + static_cast<std::ptrdiff_t>(records * t.recordSize),
                       [](std::uint8_t b) { return b == 0; })) {
        --records;
    }
    // Each record's array in one go: a number of up to 20 digits or two hexadecimal digits a
    // byte, and a comma, per field.
    std::size_t most = 2;
    for (const auto& f : t.fields) {
        most += (f.second <= 8 ? 20 : 2 * std::size_t{f.second} + 2) + 1;
    }
    const std::uint8_t* p = body.data();
    for (std::size_t i = 0; i < records; ++i) {
        if (most > json::Writer::kBufferSize) {  // a template of huge fields: field by field
            out_.beginArray();
            for (const auto& [type, length] : t.fields) {
                if (length >= 1 && length <= 8) {
                    out_.number(beN(p, length));
                } else {
                    out_.hex(std::span<const std::uint8_t>(p, length));
                }
                p += length;
            }
            out_.endArray();
            continue;
        }
        out_.rawValue(most, [&](char* q) {
            *q++ = '[';
            for (const auto& [type, length] : t.fields) {
                if (length >= 1 && length <= 8) {
                    q = std::to_chars(q, q + 20, beN(p, length)).ptr;
                } else {
                    *q++ = '"';
                    for (std::size_t b = 0; b < length; ++b) {
                        q[0] = "0123456789abcdef"[p[b] >> 4];
                        q[1] = "0123456789abcdef"[p[b] & 0xf];
                        q += 2;
                    }
                    *q++ = '"';
                }
                *q++ = ',';
                p += length;
            }
            q[-1] = ']';  // a template has at least one field
            return q;
        });
    }
    out_.endArray();
}

}  // namespace tallyx::flowprint
