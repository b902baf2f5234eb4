// Version 9 templates, the set of them that the template files give a run, and the record
// generators bound to them.
#pragma once

#include <cstdint>
#include <vector>

#include "pktsynth/v9/byte_stream.hpp"

namespace tallyx::pktsynth {

// Something that can write its encoding into a flowset.
class FlowSetWritable {
  public:
    // Appends this object's network-order encoding at the end of out.
    virtual void getBytes(ByteStream& out) const = 0;

  protected:
    ~FlowSetWritable() = default;
};

class TemplateBase : public FlowSetWritable {
  public:
    // One field specifier: a field type taken from the template file and a length in bytes.
    struct TypeLength {
        TypeLength(std::uint16_t t, std::uint16_t l) : type(t), length(l) {}

        std::uint16_t type;
        std::uint16_t length;
    };

    explicit TemplateBase(std::uint16_t id) : templateId(id) {}
    virtual ~TemplateBase() = default;

    // Bytes of one record laid out by this template (16-bit arithmetic).
    virtual std::uint16_t bytesPerFlow() const = 0;

    std::uint16_t templateId;

  protected:
    TemplateBase(const TemplateBase&) = default;
    TemplateBase& operator=(const TemplateBase&) = default;
};

class DataTemplate : public TemplateBase {
  public:
    explicit DataTemplate(std::uint16_t id) : TemplateBase(id) {}
    DataTemplate(const DataTemplate&) = default;
    DataTemplate& operator=(const DataTemplate&) = default;

    // Template id, field count, then type and length of every field.
    void getBytes(ByteStream& out) const override;
    std::uint16_t bytesPerFlow() const override;

    std::vector<TypeLength> dataFields;
};

class OptionTemplate : public TemplateBase {
  public:
    explicit OptionTemplate(std::uint16_t id) : TemplateBase(id) {}
    OptionTemplate(const OptionTemplate&) = default;
    OptionTemplate& operator=(const OptionTemplate&) = default;

    // Template id, scope length, option length, then the scope and the option specifiers.
    void getBytes(ByteStream& out) const override;
    // Scope fields of length 0 add nothing.
    std::uint16_t bytesPerFlow() const override;

    std::vector<TypeLength> scopeFields;
    std::vector<TypeLength> optionFields;
};

// The templates of a run's template files, each kind in file order; several files add up.
struct TemplateSet {
    std::vector<DataTemplate> dataTemplates;
    std::vector<OptionTemplate> optionTemplates;

    // Adds the templates of more after these.
    void append(const TemplateSet& more) {
        dataTemplates.insert(dataTemplates.end(), more.dataTemplates.begin(),
                             more.dataTemplates.end());
        optionTemplates.insert(optionTemplates.end(), more.optionTemplates.begin(),
                               more.optionTemplates.end());
    }
};

// A record generator: every field of the record it writes carries its counter, as wide as the
// field. The counter runs 1, 2, ..., UniqueRecordCount (the run's -e), 1, 2, ...; it never leaves
// that cycle.
struct TemplateDataBase {
    // The counter of the record after the one of counter c.
    static std::uint64_t increment(std::uint64_t c, std::uint32_t UniqueRecordCount) {
        return c >= UniqueRecordCount ? 1 : c + 1;
    }

    std::uint64_t counter = 1;
};

struct V9Data : TemplateDataBase {
    explicit V9Data(const DataTemplate* t) : dataTemplate(t) {}

    std::uint16_t getTemplateId() const { return dataTemplate->templateId; }

    const DataTemplate* dataTemplate;  // not owned
};

struct OptionData : TemplateDataBase {
    explicit OptionData(const OptionTemplate* t) : optionTemplate(t) {}

    std::uint16_t getTemplateId() const { return optionTemplate->templateId; }

    const OptionTemplate* optionTemplate;  // not owned
};

}  // namespace tallyx::pktsynth
