// Version 9 data packets per second as the program sends them (built ahead into its batch of
// buffers and handed over 64 at a time), the building alone, and a plain sendto loop of packets of
// the same size on an identically configured socket.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pktsynth/datagram_batch.hpp"
#include "pktsynth/datagram_source.hpp"
#include "pktsynth/outlet.hpp"
#include "pktsynth/v9/template_reader.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/v9_templates.hpp"

namespace {

using tallyx::pktsynth::DatagramBatch;
using tallyx::pktsynth::DatagramSource;
using tallyx::pktsynth::kMaxDatagramBytes;
using tallyx::pktsynth::Settings;
using tallyx::test::kFourFieldTemplate;
using tallyx::test::kHelpDataTemplates;

// The sending side as the run sets it up: an unbound UDP socket with the default send buffer,
// aimed at a loopback receiver that never reads (the kernel drops what overflows it).
class Path {
  public:
    Path() : sock_(tallyx::test::udpSender(tallyx::pktsynth::kDefaultSendBuffer)) {}
    int sock() const { return sock_.get(); }
    sockaddr_in destination() const { return tallyx::test::socketAddress(receiver_.port()); }
    tallyx::SocketAddress address() const { return tallyx::test::loopback(receiver_.port()); }

  private:
    tallyx::test::UdpSocket receiver_;
    tallyx::UniqueFd sock_;
};

// The settings of a run of these data templates.
Settings settingsOf(const char* templates) {
    Settings s;
    s.Version = 9;
    s.v9TemplateSpecified = 1;
    const tallyx::pktsynth::TemplateRead read =
        tallyx::pktsynth::readTemplateText(templates, "bench.cfg");
    if (!read.outcome.done()) {
        std::abort();
    }
    s.templates = read.templates;
    return s;
}

// A source with the templates read and sized, as a run starts.
void start(DatagramSource& source) {
    std::FILE* devNull = std::fopen("/dev/null", "w");
    if (devNull == nullptr || !source.start(devNull).done()) {
        std::abort();
    }
    std::fclose(devNull);
}

// One packet of the source, as it goes on the wire.
std::vector<std::uint8_t> onePacket(DatagramSource& source) {
    std::array<std::uint8_t, kMaxDatagramBytes> buffer{};
    std::size_t length = 0;
    if (!source.buildOne(buffer, length).done()) {
        std::abort();
    }
    return std::vector<std::uint8_t>(buffer.begin(),
                                     buffer.begin() + static_cast<std::ptrdiff_t>(length));
}

void BM_SendBatchV9(benchmark::State& state, const char* templates) {
    DatagramSource source(settingsOf(templates));
    start(source);
    const std::size_t size = onePacket(source).size();
    Path path;
    DatagramBatch batch(DatagramBatch::kMaxBatch);
    tallyx::pktsynth::Outlet outlet(path.sock(), path.address(), 9, nullptr);
    std::uint32_t sent = 0;
    for (auto _ : state) {
        if (!batch.fill(source, batch.capacity()).done() || !outlet.deliver(batch, sent).done()) {
            state.SkipWithError("sendmmsg failed");
            break;
        }
    }
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(static_cast<std::int64_t>(sent) * static_cast<std::int64_t>(size));
    state.SetLabel(std::to_string(size) + " bytes");
}
BENCHMARK_CAPTURE(BM_SendBatchV9, help_templates, kHelpDataTemplates);
BENCHMARK_CAPTURE(BM_SendBatchV9, four_4_byte_fields, kFourFieldTemplate);

// The building alone, into a buffer of the caller's: no system call.
void BM_BuildOnly(benchmark::State& state, const char* templates) {
    DatagramSource source(settingsOf(templates));
    start(source);
    std::array<std::uint8_t, kMaxDatagramBytes> packet{};
    for (auto _ : state) {
        std::size_t length = 0;
        benchmark::DoNotOptimize(source.buildOne(packet, length).done());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_BuildOnly, help_templates, kHelpDataTemplates);
BENCHMARK_CAPTURE(BM_BuildOnly, four_4_byte_fields, kFourFieldTemplate);

// The same packets, built once and sent as they are, one system call each.
void BM_PlainSendto(benchmark::State& state, const char* templates) {
    DatagramSource source(settingsOf(templates));
    start(source);
    const std::vector<std::uint8_t> packet = onePacket(source);
    Path path;
    const sockaddr_in to = path.destination();
    for (auto _ : state) {
        if (sendto(path.sock(), packet.data(), packet.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            state.SkipWithError("sendto failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
    state.SetLabel(std::to_string(packet.size()) + " bytes");
}
BENCHMARK_CAPTURE(BM_PlainSendto, help_templates, kHelpDataTemplates);
BENCHMARK_CAPTURE(BM_PlainSendto, four_4_byte_fields, kFourFieldTemplate);

}  // namespace
