// Helpers for the version 9 engine tests: a fresh generator per test and packets caught in
// memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pktsynth/generator.hpp"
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

// A generator with the run control's defaults and the export seconds of the tests.
std::unique_ptr<Generator> freshGenerator();

// Every test starts from a fresh generator, g().
class EngineTest : public ::testing::Test {
  protected:
    Generator& g() { return *g_; }
    // Starts again from a fresh generator.
    Generator& restart();
    // Reads template file content that must be free of faults.
    void readTemplates(const std::string& content);
    // As the run control starts: a fresh generator, the templates read, and the data packets
    // sized when there are data templates.
    void startWith(const std::string& content);

  private:
    std::unique_ptr<Generator> g_ = freshGenerator();
};

}  // namespace tallyx::pktsynth
