// Helpers for the version 9 engine tests: an engine per test made as a run makes it, and text or
// packets caught in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pktsynth/record_values.hpp"
#include "pktsynth/v9/engine.hpp"
#include "pktsynth/v9/template_reader.hpp"
#include "tallyx/test/v9_templates.hpp"

namespace tallyx::pktsynth {

// A FILE that collects what is written into memory.
class CapturedFile {
  public:
    CapturedFile();
    ~CapturedFile();
    CapturedFile(const CapturedFile&) = delete;
    CapturedFile& operator=(const CapturedFile&) = delete;

    std::FILE* file() const { return file_; }
    std::vector<std::uint8_t> bytes();
    std::string text();

  private:
    std::FILE* file_ = nullptr;
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
};

// The value every test puts into the export seconds, so whole packets can be compared.
inline constexpr std::uint32_t kUnixSecs = 0x65a0b1c2;

// The templates of file content that must be free of faults.
TemplateSet templatesOf(const std::string& content);

// An engine and the sequence of its packets, as a run has them.
struct Engine {
    explicit Engine(const TemplateSet& templates,
                    std::uint32_t UniqueRecordCount = kDefaultUniqueRecordCount)
        : engine(templates, UniqueRecordCount) {}

    // Builds the next data (respectively option) packet with the tests' export seconds; the
    // packet's bytes, or none when it stops with error.
    std::vector<std::uint8_t> dataPacket(Outcome* error = nullptr);
    std::vector<std::uint8_t> optionPacket(Outcome* error = nullptr);
    // count packets of the kind back to back.
    std::vector<std::uint8_t> dataPackets(int count);
    std::vector<std::uint8_t> optionPackets(int count);

    TemplateEngine engine;
    std::uint32_t v9PackageSequence = 0;
};

// Every test starts from an engine of its own, made by startWith.
class EngineTest : public ::testing::Test {
  protected:
    // As a run starts: the templates of the content read, and the data packets sized (the
    // summary line in summary()) when there are data templates.
    Engine& startWith(const std::string& content,
                      std::uint32_t UniqueRecordCount = kDefaultUniqueRecordCount);
    Engine& e() { return *engine_; }
    const std::string& summary() const { return summary_; }

  private:
    std::unique_ptr<Engine> engine_;
    std::string summary_;
};

}  // namespace tallyx::pktsynth
