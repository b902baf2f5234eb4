// Helpers for the version 9 engine tests.
#include "engine_support.hpp"

#include <array>
#include <cstdlib>
#include <stdexcept>

namespace tallyx::pktsynth {

// open_memstream makes a stream whose writes land in a buffer it allocates, and it updates buffer_
// and size_ as the stream is flushed. The constructor throws if the stream cannot be made, so
// file() is not null on any object that finished construction.
CapturedFile::CapturedFile() {
    file_ = open_memstream(&buffer_, &size_);
    if (file_ == nullptr) {
        throw std::runtime_error("open_memstream failed");
    }
}

CapturedFile::~CapturedFile() {
    // The stream is closed before the buffer is freed because closing it is the last step that may
    // still write to buffer_ and size_. The buffer stays allocated after fclose and must be freed
    // separately.
    std::fclose(file_);
    std::free(buffer_);
}

std::vector<std::uint8_t> CapturedFile::bytes() {
    // Without the flush, output still held in the stream would be missing from the copy. The
    // stream stays open, so a later call sees any later writes.
    std::fflush(file_);
    return std::vector<std::uint8_t>(buffer_, buffer_ + size_);
}

std::string CapturedFile::text() {
    // Flushed for the same reason as in bytes(); a test reading the setup summary gets the
    // complete line.
    std::fflush(file_);
    return std::string(buffer_, size_);
}

TemplateSet templatesOf(const std::string& content) {
    TemplateRead read = readTemplateText(content, "test.cfg");
    EXPECT_TRUE(read.outcome.done()) << read.outcome.text();
    return read.templates;
}

namespace {

// Builds into a zeroed array of kMaxPacket bytes and returns only the first length bytes. When the
// caller passes error, the outcome goes back unchecked so a test can expect a failure. Otherwise a
// failure is reported as a test failure. Either way a failed build returns an empty vector.
std::vector<std::uint8_t> packet(Engine& e, bool options, Outcome* error) {
    std::array<std::uint8_t, v9::kMaxPacket> buffer{};
    std::size_t length = 0;
    const Outcome o =
        options ? e.engine.buildOptionPak_v9(buffer, length, kUnixSecs, e.v9PackageSequence)
                : e.engine.buildPak_v9(buffer, length, kUnixSecs, e.v9PackageSequence);
    if (error != nullptr) {
        *error = o;
    } else {
        EXPECT_TRUE(o.done()) << o.text();
    }
    if (!o.done()) {
        return {};
    }
    return std::vector<std::uint8_t>(buffer.begin(),
                                     buffer.begin() + static_cast<std::ptrdiff_t>(length));
}

// Joins count packets in build order. A packet that fails adds no bytes and is reported through
// packet's check, so the joined result is shorter.
std::vector<std::uint8_t> packets(Engine& e, bool options, int count) {
    std::vector<std::uint8_t> all;
    for (int i = 0; i < count; ++i) {
        const std::vector<std::uint8_t> p = packet(e, options, nullptr);
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

}  // namespace

std::vector<std::uint8_t> Engine::dataPacket(Outcome* error) {
    return packet(*this, false, error);
}
std::vector<std::uint8_t> Engine::optionPacket(Outcome* error) {
    return packet(*this, true, error);
}
std::vector<std::uint8_t> Engine::dataPackets(int count) {
    return packets(*this, false, count);
}
std::vector<std::uint8_t> Engine::optionPackets(int count) {
    return packets(*this, true, count);
}

// Replaces any engine from an earlier call and clears the summary, so content without data
// templates leaves summary() empty. Only data templates are sized by setupV9, and its printed line
// is kept.
Engine& EngineTest::startWith(const std::string& content, std::uint32_t UniqueRecordCount) {
    const TemplateSet templates = templatesOf(content);
    engine_ = std::make_unique<Engine>(templates, UniqueRecordCount);
    summary_.clear();
    if (!templates.dataTemplates.empty()) {
        CapturedFile summary;
        const Outcome o = engine_->engine.setupV9(summary.file());
        EXPECT_TRUE(o.done()) << o.text();
        summary_ = summary.text();
    }
    return *engine_;
}

}  // namespace tallyx::pktsynth
