// Version 9 templates and the record generators bound to them: what a template record and a
// data record look like on the wire.
#pragma once

#include <cstdint>
#include <span>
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
        TypeLength() = default;
        TypeLength(std::uint16_t t, std::uint16_t l) : type(t), length(l) {}
        // Specifiers are found by type; the length plays no part.
        friend bool operator==(const TypeLength& a, const TypeLength& b) {
            return a.type == b.type;
        }

        std::uint16_t type = 0;
        std::uint16_t length = 0;
    };

    TemplateBase() = default;
    explicit TemplateBase(std::uint16_t id) : templateId(id) {}
    virtual ~TemplateBase() = default;

    // Bytes of one record laid out by this template (16-bit arithmetic).
    virtual std::uint16_t bytesPerFlow() const = 0;

    // Templates are found by id; their fields play no part.
    friend bool operator==(const TemplateBase& a, const TemplateBase& b) {
        return a.templateId == b.templateId;
    }

    std::uint16_t templateId = 0;

  protected:
    TemplateBase(const TemplateBase&) = default;
    TemplateBase& operator=(const TemplateBase&) = default;
};

class DataTemplate : public TemplateBase {
  public:
    DataTemplate() = default;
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
    OptionTemplate() = default;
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

// A record generator: every field of the record it writes carries its counter, as wide as the
// field; the counter runs 1, 2, ..., UniqueRecordCount (the run's -e), 1, 2, ...
class TemplateDataBase : public FlowSetWritable {
  public:
    // Moves on to the next record's value.
    void increment(std::uint32_t UniqueRecordCount) {
        counter = counter >= UniqueRecordCount ? 1 : counter + 1;
    }
    // Appends the value of one field for the current counter; a field longer than 8 bytes is
    // refused (the stream keeps the refusal, and a packet holding it is not sent).
    void appendValue(ByteStream& out, const TemplateBase::TypeLength& field) const {
        if (field.length > 8) {
            out.refuseFieldLength(field.length);
            return;
        }
        out.putN(field.length, counter);
    }
    // appendValue for every field in order: the bytes of a whole record.
    void appendValues(ByteStream& out, const std::vector<TemplateBase::TypeLength>& fields) const {
        if (!out.putLowBytesOfEach(std::span(fields), counter)) {
            for (const TemplateBase::TypeLength& field : fields) {
                appendValue(out, field);
            }
        }
    }

    // Generators are told apart by identity only.
    friend bool operator==(const TemplateDataBase& a, const TemplateDataBase& b) {
        return &a == &b;
    }

    std::uint64_t counter = 1;

  protected:
    TemplateDataBase() = default;
    TemplateDataBase(const TemplateDataBase&) = default;
    TemplateDataBase& operator=(const TemplateDataBase&) = default;
    ~TemplateDataBase() = default;
};

class V9Data final : public TemplateDataBase {
  public:
    V9Data() = default;
    explicit V9Data(const DataTemplate* t) : dataTemplate(t) {}

    std::uint16_t getTemplateId() const { return dataTemplate->templateId; }

    // One record for the current counter: every data field in order.
    void getBytes(ByteStream& out) const override { appendValues(out, dataTemplate->dataFields); }

    const DataTemplate* dataTemplate = nullptr;  // not owned; lives in the template lists
};

class OptionData final : public TemplateDataBase {
  public:
    OptionData() = default;
    explicit OptionData(const OptionTemplate* t) : optionTemplate(t) {}

    std::uint16_t getTemplateId() const { return optionTemplate->templateId; }

    // One record for the current counter: the scope fields, then the option fields.
    void getBytes(ByteStream& out) const override;

    const OptionTemplate* optionTemplate = nullptr;  // not owned; lives in the template lists
};

}  // namespace tallyx::pktsynth
