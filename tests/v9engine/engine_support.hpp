// Helpers for the version 9 engine tests: a fresh engine per test, packets caught in memory, and
// the process-ending paths run in a child process with their output captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "pktsynth/v9/engine.hpp"

namespace v9test {

// What a child process wrote and how it ended.
struct ChildResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, -1 when ended by a signal
};

// Runs body in a forked child; the child ends with status 0 when body returns.
ChildResult inChild(const std::function<void()>& body);

// A FILE that collects what is written into memory.
class MemoryFile {
  public:
    MemoryFile();
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::FILE* file() const { return file_; }
    std::vector<std::uint8_t> bytes();

  private:
    std::FILE* file_ = nullptr;
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
};

// The value every test puts into the export seconds, so whole packets can be compared.
inline constexpr std::uint32_t kUnixSecs = 0x65a0b1c2;

// Every test starts from an empty engine with the run control's defaults.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Reads template file content that must be free of faults.
    static void readTemplates(const std::string& content);
};

// The templates of the help texts.
inline const char* const kHelpDataTemplates =
    "Template 256\n"
    "    data 1[4],2[4],8[4],12[4]\n"
    "Template 257\n"
    "    data 1[4],2[4],5[1],7[2],8[4],10[2],11[2],12[4]\n";
inline const char* const kHelpOptionTemplates =
    "OptionTemplate 512\n"
    "    scopes 2[2],3[4]\n"
    "    data 34[4],35[1]\n"
    "OptionTemplate 513\n"
    "    scopes 1[0],2[2]\n"
    "    data 40[4],41[4],42[4]\n";
inline const char* const kFourFieldTemplate = "Template 256\ndata 1[4],2[4],8[4],12[4]\n";

}  // namespace v9test
