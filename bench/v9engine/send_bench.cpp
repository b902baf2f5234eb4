// Version 9 data packets per second through sendPak_v9, against a plain sendto loop of packets of
// the same size on an identically configured socket (the limit of this path).
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pktsynth/generator.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/v9_templates.hpp"

namespace {

using tallyx::pktsynth::Generator;
using tallyx::test::kFourFieldTemplate;
using tallyx::test::kHelpDataTemplates;

// The sending side as the run control sets it up: an unbound UDP socket with the default send
// buffer, aimed at a loopback receiver that never reads (the kernel drops what overflows it).
class Path {
  public:
    Path() : sock_(tallyx::test::udpSender(tallyx::pktsynth::kDefaultSendBuffer)) {}
    int sock() const { return sock_.get(); }
    sockaddr_in destination() const { return tallyx::test::socketAddress(receiver_.port()); }

  private:
    tallyx::test::UdpSocket receiver_;
    tallyx::UniqueFd sock_;
};

// A generator with the templates read and sized, as a run starts; the packet size in size.
std::unique_ptr<Generator> loadTemplates(const char* templates, std::size_t& size) {
    auto g = std::make_unique<Generator>();
    if (!g->readTemplateText(templates, "bench.cfg").done()) {
        std::abort();
    }
    tallyx::pktsynth::V9Sizing s;
    if (!g->sizeV9DataPackets(s).done()) {
        std::abort();
    }
    g->dataFlowsPerV9FlowsetWithTemplatesInPacket = s.flowsPerFlowset;
    size = s.packetBytes;
    return g;
}

void BM_SendPakV9(benchmark::State& state, const char* templates) {
    std::size_t size = 0;
    const auto g = loadTemplates(templates, size);
    Path path;
    g->DestAddr = path.destination();
    for (auto _ : state) {
        if (!g->sendPak_v9(path.sock(), nullptr).done()) {
            state.SkipWithError("sendto failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    state.SetLabel(std::to_string(size) + " bytes");
}
BENCHMARK_CAPTURE(BM_SendPakV9, help_templates, kHelpDataTemplates);
BENCHMARK_CAPTURE(BM_SendPakV9, four_4_byte_fields, kFourFieldTemplate);

// The building alone: packets written to a stream whose writes go nowhere, so no system call.
void BM_BuildOnly(benchmark::State& state, const char* templates) {
    std::size_t size = 0;
    const auto g = loadTemplates(templates, size);
    cookie_io_functions_t discard{};
    discard.write = [](void*, const char*, std::size_t n) { return static_cast<ssize_t>(n); };
    std::FILE* sink = fopencookie(nullptr, "w", discard);
    for (auto _ : state) {
        benchmark::DoNotOptimize(g->sendPak_v9(-1, sink).done());
    }
    std::fclose(sink);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_BuildOnly, help_templates, kHelpDataTemplates);
BENCHMARK_CAPTURE(BM_BuildOnly, four_4_byte_fields, kFourFieldTemplate);

// The same packets, built once and sent as they are.
void BM_PlainSendto(benchmark::State& state, const char* templates) {
    std::size_t size = 0;
    const auto g = loadTemplates(templates, size);
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* file = open_memstream(&buffer, &length);
    if (!g->sendPak_v9(-1, file).done()) {
        std::abort();
    }
    std::fclose(file);
    const std::vector<std::uint8_t> packet(buffer, buffer + length);
    std::free(buffer);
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
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    state.SetLabel(std::to_string(size) + " bytes");
}
BENCHMARK_CAPTURE(BM_PlainSendto, help_templates, kHelpDataTemplates);
BENCHMARK_CAPTURE(BM_PlainSendto, four_4_byte_fields, kFourFieldTemplate);

}  // namespace
