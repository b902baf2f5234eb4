// The faults of -X: their names, their text, and what they do to the datagrams they hit.
#include "pktsynth/faults.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "pktsynth/datagram_source.hpp"
#include "pktsynth/text.hpp"
#include "tallyx/bytes.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::pktsynth {

namespace {

// Pairs each fault kind with its -X name; faultNamed and faultName search kNames in both
// directions.
struct Named {
    FaultKind kind;
    std::string_view name;
};

constexpr std::array<Named, 10> kNames = {{
    {FaultKind::gap, "gap"},
    {FaultKind::dup, "dup"},
    {FaultKind::swap, "swap"},
    {FaultKind::cut, "cut"},
    {FaultKind::count, "count"},
    {FaultKind::version, "version"},
    {FaultKind::notemplate, "notemplate"},
    {FaultKind::retemplate, "retemplate"},
    {FaultKind::overlength, "overlength"},
    {FaultKind::zerofield, "zerofield"},
}};

// The faults that change bytes, in the order they are applied to one datagram: cut last, as it
// takes bytes away.
constexpr std::array<FaultKind, 7> kByteFaults = {
    FaultKind::retemplate, FaultKind::zerofield, FaultKind::notemplate, FaultKind::overlength,
    FaultKind::count,      FaultKind::version,   FaultKind::cut};

// Offsets in a version 9 packet: its template flowset comes first, right after the header.
constexpr std::size_t kFirstTemplate = v9::kHeaderSize + v9::kFlowsetHeaderSize;
// The first field specifier of a data template; of an option template, after its two lengths.
constexpr std::size_t kFirstDataField = kFirstTemplate + 4;
// Offset 2 after the template id holds the scope length for an option template, as zerofield uses
// it, so the first scope field starts after both lengths.
constexpr std::size_t kFirstScopeField = kFirstTemplate + 6;

// The offset of the last flowset of a packet, or 0 when the packet has none.
std::size_t lastFlowset(std::span<const std::uint8_t> packet) {
    // Each flowset the walker yields overwrites the last offset, so the result is the offset of
    // the final one.
    v9::FlowsetWalker walker(packet);
    v9::Flowset f;
    std::size_t last = 0;
    while (walker.next(f)) {
        last = f.offset;
    }
    return last;
}

// Adds modulo 65536: a field holding 0xFFFF plus 1 becomes 0.
void addTo16(std::uint8_t* at, std::uint16_t n) {
    putBe16(at, static_cast<std::uint16_t>(be16(at) + n));
}

}  // namespace

// Matches without regard to case, so "GAP" gives gap; an empty or unknown name gives nullopt.
std::optional<FaultKind> faultNamed(std::string_view name) {
    for (const Named& n : kNames) {
        if (equalsIgnoringCase(name, n.name)) {
            return n.kind;
        }
    }
    return std::nullopt;
}

// A kind absent from kNames gives an empty view.
std::string_view faultName(FaultKind kind) {
    for (const Named& n : kNames) {
        if (n.kind == kind) {
            return n.name;
        }
    }
    return {};
}

bool isVersion9Fault(FaultKind kind) {
    return kind == FaultKind::notemplate || kind == FaultKind::retemplate ||
           kind == FaultKind::overlength || kind == FaultKind::zerofield;
}

// Reads "gap:10,dup" as gap every 10 and dup every kDefaultFaultEvery. An empty item, as from a
// trailing comma, fails because no name matches it. On failure, faults keeps the items read before
// the bad one.
bool readFaults(const char* text, std::vector<FaultSpec>& faults) {
    faults.clear();
    std::string_view rest(text);
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const std::size_t colon = item.find(':');
        const std::optional<FaultKind> kind = faultNamed(item.substr(0, colon));
        if (!kind) {
            return false;
        }
        std::uint64_t every = kDefaultFaultEvery;
        if (colon != std::string_view::npos) {
            const std::string_view digits = item.substr(colon + 1);
            // At most 10 digits keeps every * 10 + digit well inside 64 bits, so the range check
            // that follows sees the true value.
            if (digits.empty() || digits.size() > 10) {
                return false;
            }
            every = 0;
            for (const char c : digits) {
                if (c < '0' || c > '9') {
                    return false;
                }
                every = every * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (every == 0 || every > UINT32_MAX) {
                return false;
            }
        }
        // Each kind may appear once; a repeated kind rejects the whole text.
        for (const FaultSpec& f : faults) {
            if (f.kind == *kind) {
                return false;
            }
        }
        faults.push_back({*kind, static_cast<std::uint32_t>(every)});
        if (comma == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(comma + 1);
    }
}

// A fault first hits the datagram numbered with its every, and nextHit_ is lowered to the smallest
// of those.
Faults::Faults(const Settings& s)
    : optionPackets_(s.v9OptionTemplateSpecified != 0), packets_(s.packets) {
    for (const FaultSpec& f : s.faults) {
        faults_.push_back({f.kind, f.every, f.every});
        nextHit_ = std::min<std::uint64_t>(nextHit_, f.every);
    }
    // The ids of every template the run has, of either kind, are never a data flowset's of
    // notemplate.
    const auto used = [&s](std::uint16_t id) {
        for (const DataTemplate& t : s.templates.dataTemplates) {
            if (t.templateId == id) {
                return true;
            }
        }
        for (const OptionTemplate& t : s.templates.optionTemplates) {
            if (t.templateId == id) {
                return true;
            }
        }
        return false;
    };
    // Steps upward from the starting id past the ids in use; at UINT16_MAX it stops whether or not
    // that id is used.
    while (used(unusedTemplateId_) && unusedTemplateId_ != UINT16_MAX) {
        ++unusedTemplateId_;
    }
}

// A fault hits only when its next number equals the current datagram number k_.
Faults::Fault* Faults::hitting(FaultKind kind) {
    for (Fault& f : faults_) {
        if (f.kind == kind && f.next == k_) {
            return &f;
        }
    }
    return nullptr;
}

// k_ numbers the datagrams from 1, and numbers below nextHit_ return at once. After a hit, every
// fault due at k_ advances by its every, even one that applyAt did not apply. With gap:3 and
// dup:2, datagram 6 is due for both: gap drops it and dup is not counted, yet both move on, to 9
// and 8.
Faults::Order Faults::apply(std::span<std::uint8_t> buffer, std::size_t& length,
                            const DatagramSource& source, bool afterHeld) {
    ++k_;
    if (k_ < nextHit_) {
        return {};
    }
    const Order order = applyAt(buffer, length, source, afterHeld);
    nextHit_ = UINT64_MAX;
    for (Fault& f : faults_) {
        if (f.next == k_) {
            f.next += f.every;
        }
        nextHit_ = std::min(nextHit_, f.next);
    }
    return order;
}

// A gap drops the datagram, and no other fault is applied or counted on it. Byte faults follow
// kByteFaults order; dup and swap only set the order.
Faults::Order Faults::applyAt(std::span<std::uint8_t> buffer, std::size_t& length,
                              const DatagramSource& source, bool afterHeld) {
    Order order;
    if (Fault* gap = hitting(FaultKind::gap)) {
        ++gap->injected;
        order.send = false;
        return order;
    }
    std::uint8_t* const p = buffer.data();
    // The length as built, so cut measures from the whole datagram.
    const std::size_t full = length;
    for (const FaultKind kind : kByteFaults) {
        Fault* f = hitting(kind);
        if (f == nullptr) {
            continue;
        }
        switch (kind) {
            case FaultKind::retemplate:
                // The first field of the first template takes the next type number.
                addTo16(p + (optionPackets_ ? kFirstScopeField : kFirstDataField), 1);
                break;
            case FaultKind::zerofield:
                // The first data field of the first template (an option template's first option
                // field: a scope of length 0 is allowed) is listed with length 0.
                putBe16(p +
                            (optionPackets_ ? kFirstScopeField + be16(p + kFirstTemplate + 2)
                                            : kFirstDataField) +
                            2,
                        0);
                break;
            case FaultKind::notemplate:
                // The last flowset's id becomes one that no template of the run has.
                putBe16(p + lastFlowset(buffer.first(length)), unusedTemplateId_);
                break;
            case FaultKind::overlength:
                // The last flowset's length field then claims four bytes more.
                addTo16(p + lastFlowset(buffer.first(length)) + 2, 4);
                break;
            case FaultKind::count:
                // The header's count field at offset 2 is raised by one.
                addTo16(p + 2, 1);
                break;
            case FaultKind::version:
                putBe16(p, kUnknownVersion);
                break;
            default:  // cut
                // The datagram is cut partway into its last record.
                length = source.cutInLastRecord(full);
                break;
        }
        ++f->injected;
    }
    if (Fault* dup = hitting(FaultKind::dup)) {
        ++dup->injected;
        order.twice = true;
    }
    // A swap holds this datagram back only when none is held already and a later datagram of the
    // run remains to go out ahead of it.
    if (Fault* swap = hitting(FaultKind::swap); swap != nullptr && !afterHeld && k_ < packets_) {
        ++swap->injected;
        order.holdBack = true;
    }
    return order;
}

// Prints a line such as "Faults injected: gap 3, dup 5", in -X order.
void Faults::printInjected(std::FILE* out) const {
    std::string line = "Faults injected:";
    for (const Fault& f : faults_) {
        line += (&f == &faults_.front() ? " " : ", ") + std::string(faultName(f.kind)) + " " +
                std::to_string(f.injected);
    }
    std::fprintf(out, "%s\n", line.c_str());
}

}  // namespace tallyx::pktsynth
