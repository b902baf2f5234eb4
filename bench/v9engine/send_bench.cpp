// Version 9 data packets per second through sendPak_v9, against a plain sendto loop of packets of
// the same size on an identically configured socket (the limit of this path).
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "help_templates.hpp"
#include "pktsynth/run_control.hpp"
#include "pktsynth/run_state.hpp"
#include "pktsynth/v9/engine.hpp"
#include "tallyx/test/net.hpp"

namespace {

using v9test::kFourFieldTemplate;
using v9test::kHelpDataTemplates;

// The sending side as the run control sets it up: an unbound UDP socket with the default send
// buffer, aimed at a loopback receiver that never reads (the kernel drops what overflows it).
class Path {
  public:
    Path() : sock_(tallyx::test::udpSender(kDefaultSendBuffer)) {
        DestAddr = tallyx::test::socketAddress(receiver_.port());
    }
    int sock() const { return sock_.get(); }

  private:
    tallyx::test::UdpSocket receiver_;
    tallyx::UniqueFd sock_;
};

// Reads and sizes the templates; returns the packet size.
std::size_t loadTemplates(const char* templates) {
    resetV9Engine();
    if (readTemplateText(templates, "bench.cfg")) {
        std::abort();
    }
    const std::variant<V9Sizing, std::string> sizing = sizeV9DataPackets();
    const V9Sizing* s = std::get_if<V9Sizing>(&sizing);
    if (s == nullptr) {
        std::abort();
    }
    dataFlowsPerV9FlowsetWithTemplatesInPacket = s->flowsPerFlowset;
    return s->packetBytes;
}

void BM_SendPakV9(benchmark::State& state, const char* templates) {
    const std::size_t size = loadTemplates(templates);
    Path path;
    for (auto _ : state) {
        sendPak_v9(path.sock(), nullptr);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    state.SetLabel(std::to_string(size) + " bytes");
}
BENCHMARK_CAPTURE(BM_SendPakV9, help_templates, kHelpDataTemplates);
BENCHMARK_CAPTURE(BM_SendPakV9, four_4_byte_fields, kFourFieldTemplate);

// The building alone: packets written to a stream whose writes go nowhere, so no system call.
void BM_BuildOnly(benchmark::State& state, const char* templates) {
    loadTemplates(templates);
    cookie_io_functions_t discard{};
    discard.write = [](void*, const char*, std::size_t n) { return static_cast<ssize_t>(n); };
    std::FILE* sink = fopencookie(nullptr, "w", discard);
    for (auto _ : state) {
        sendPak_v9(-1, sink);
    }
    std::fclose(sink);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_BuildOnly, help_templates, kHelpDataTemplates);
BENCHMARK_CAPTURE(BM_BuildOnly, four_4_byte_fields, kFourFieldTemplate);

// The same packets, built once and sent as they are.
void BM_PlainSendto(benchmark::State& state, const char* templates) {
    const std::size_t size = loadTemplates(templates);
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* file = open_memstream(&buffer, &length);
    sendPak_v9(-1, file);
    std::fclose(file);
    const std::vector<std::uint8_t> packet(buffer, buffer + length);
    std::free(buffer);
    Path path;
    for (auto _ : state) {
        if (sendto(path.sock(), packet.data(), packet.size(), 0,
                   reinterpret_cast<const sockaddr*>(&DestAddr), sizeof DestAddr) < 0) {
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
