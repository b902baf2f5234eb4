// Helpers for the version 9 engine tests.
#include "engine_support.hpp"

#include <cstdlib>
#include <stdexcept>

namespace tallyx::pktsynth {

CapturedFile::CapturedFile() {
    file_ = open_memstream(&buffer_, &size_);
    if (file_ == nullptr) {
        throw std::runtime_error("open_memstream failed");
    }
}

CapturedFile::~CapturedFile() {
    std::fclose(file_);
    std::free(buffer_);
}

std::vector<std::uint8_t> CapturedFile::bytes() {
    std::fflush(file_);
    return std::vector<std::uint8_t>(buffer_, buffer_ + size_);
}

std::string CapturedFile::text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
}

std::unique_ptr<Generator> freshGenerator() {
    auto g = std::make_unique<Generator>();
    g->unix_secs = kUnixSecs;
    return g;
}

Generator& EngineTest::restart() {
    g_ = freshGenerator();
    return *g_;
}

void EngineTest::readTemplates(const std::string& content) {
    const Outcome o = g().readTemplateText(content, "test.cfg");
    ASSERT_TRUE(o.done()) << o.text();
}

void EngineTest::startWith(const std::string& content) {
    restart();
    readTemplates(content);
    if (!g().dataTemplates.empty()) {
        CapturedFile summary;
        const Outcome o = g().setupV9(summary.file());
        ASSERT_TRUE(o.done()) << o.text();
    }
}

}  // namespace tallyx::pktsynth
