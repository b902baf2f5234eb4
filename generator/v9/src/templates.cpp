// Template records of version 9 and the size of the records they describe.
#include "pktsynth/v9/templates.hpp"

namespace tallyx::pktsynth {

namespace {

// Writes each field as a 16-bit type then a 16-bit length, so each specifier takes the four bytes
// that specifierBytes counts.
void putSpecifiers(ByteStream& out, const std::vector<TemplateBase::TypeLength>& fields) {
    for (const TemplateBase::TypeLength& f : fields) {
        out.put16(f.type);
        out.put16(f.length);
    }
}

// The sum parameter seeds the total so that two lists can be chained; the cast makes the total
// wrap modulo 65536.
std::uint16_t sumOfLengths(const std::vector<TemplateBase::TypeLength>& fields,
                           std::uint16_t sum = 0) {
    for (const TemplateBase::TypeLength& f : fields) {
        sum = static_cast<std::uint16_t>(sum + f.length);
    }
    return sum;
}

// Four bytes per specifier, as a 16-bit count of bytes.
std::uint16_t specifierBytes(const std::vector<TemplateBase::TypeLength>& fields) {
    return static_cast<std::uint16_t>(fields.size() * 4);
}

}  // namespace

void DataTemplate::getBytes(ByteStream& out) const {
    out.put16(templateId);
    // This is a count of fields, where the option template writes byte lengths instead.
    out.put16(static_cast<std::uint16_t>(dataFields.size()));
    putSpecifiers(out, dataFields);
}

std::uint16_t DataTemplate::bytesPerFlow() const {
    return sumOfLengths(dataFields);
}

void OptionTemplate::getBytes(ByteStream& out) const {
    out.put16(templateId);
    // These are byte lengths, not counts: three scope fields give 12.
    out.put16(specifierBytes(scopeFields));
    out.put16(specifierBytes(optionFields));
    putSpecifiers(out, scopeFields);
    putSpecifiers(out, optionFields);
}

std::uint16_t OptionTemplate::bytesPerFlow() const {
    // The scope lengths are summed first and seed the option sum, so the size covers both lists.
    return sumOfLengths(optionFields, sumOfLengths(scopeFields));
}

}  // namespace tallyx::pktsynth
