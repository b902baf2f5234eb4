// Helpers for the version 9 engine tests: a fresh engine per test, packets caught in memory, and
// the process-ending paths run in a child process with their output captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "help_templates.hpp"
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
    // As the run control starts: a fresh engine, the templates read, and the data packets sized
    // when there are data templates.
    static void startWith(const std::string& content);
};

}  // namespace v9test
