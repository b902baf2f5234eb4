// The daemon's per-message work in-process: a message read from a loopback socket into a pool
// entry, then sent with its header to a collector over loopback TCP.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "hubsim/link.hpp"
#include "ingestd/hub.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/unique_fd.hpp"

namespace {

using namespace tallyx::ingestd;

// UDP stands in for SCTP here: the daemon's own work is the same.
class UdpOps : public ListenerOps {
  public:
    int createSocket() override { return ::socket(AF_INET, SOCK_DGRAM, 0); }
    int setReceiveBuffer(int fd, int bytes) override {
        return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    int subscribeEvents(int) override { return 0; }
    int bindPort(int fd, std::uint16_t port) override {
        const sockaddr_in a = tallyx::test::socketAddress(port);
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    void listen(int) override {}
    void close(int fd) override { ::close(fd); }
};

// Both receive modes read one datagram with recvfrom and report the sender's IPv4 address as the
// peer.
class UdpSource : public MessageSource {
  public:
    Received receiveFull(int fd, std::uint8_t* dest, int size) override {
        Received r;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        // The count is recvfrom's result, so a failed read gives -1.
        r.count = static_cast<int>(::recvfrom(fd, dest, static_cast<std::size_t>(size), 0,
                                              reinterpret_cast<sockaddr*>(&from), &length));
        r.peer = tallyx::IpAddress::v4(from.sin_addr);
        return r;
    }
    // A datagram arrives whole, so the plain read needs nothing different from the full one.
    Received receivePlain(int fd, std::uint8_t* dest, int size) override {
        return receiveFull(fd, dest, size);
    }
};

// Each iteration does the daemon's work for one message: the exporter sends it, the pool reads it
// from the listening socket, the hub forwards it, and the collector's link is emptied.
void BM_ReceiveAndForward(benchmark::State& state) {
    const std::string size = std::to_string(state.range(0));
    // The nine entries match the count passed to parseArgs; the largest benchmarked size equals
    // -maxpacketsize.
    const char* argv[] = {"ingestd", "-forwardingport", "1",  "-udpsocketbufsize",
                          "4194304", "-packetpoolsize", "64", "-maxpacketsize",
                          "1464"};
    // Dereferences the parse result without a check, so these arguments must stay valid.
    const Settings settings = *parseArgs(9, argv);
    // Both log streams go to /dev/null so that logging output stays out of the benchmark's output.
    std::FILE* sink = std::fopen("/dev/null", "w");
    const Log log(sink, sink, false);
    PacketPool pool(settings, log);
    UdpOps ops;
    ListeningPorts ports(ops, log, settings.udpsocketbufsize, pool.counters());
    tallyx::hubsim::CollectorLink collector;
    tallyx::UniqueFd daemonEnd(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in a = tallyx::test::socketAddress(collector.port());
    ::connect(daemonEnd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    // The daemon's end connects first; the collector then waits up to ten seconds to accept it.
    collector.accept(std::chrono::seconds(10));
    ports.setHubSocket(daemonEnd.get());
    // Port 0 binds any free port; read it back to send there.
    ports.updatePorts({0});
    // updatePorts was given one port, so the first socket is the one just bound.
    const int listener = ports.sockets()[0];
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    SocketChannel channel(daemonEnd.get());
    Hub hub(channel, log, pool.counters());
    UdpSource source;
    tallyx::UniqueFd exporter(::socket(AF_INET, SOCK_DGRAM, 0));
    const std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x42);
    // A 64 KiB buffer, so each recv can take many forwarded messages at once.
    std::vector<std::uint8_t> drain(1 << 16);
    for (auto _ : state) {
        ::sendto(exporter.get(), message.data(), message.size(), 0,
                 reinterpret_cast<const sockaddr*>(&bound), sizeof bound);
        pool.receive(source, listener, 0, ports.listener(listener));
        hub.forwardPacket(pool);
        // The collector's side: take what came so the link never fills.
        while (::recv(collector.linkFd(), drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
        }
    }
    state.SetItemsProcessed(state.iterations());
    // Bytes counted are the message body only, for example 1000 iterations at 1464 bytes give
    // 1,464,000.
    state.SetBytesProcessed(state.iterations() * state.range(0));
    std::fclose(sink);
}
BENCHMARK(BM_ReceiveAndForward)->Arg(100)->Arg(1464);

}  // namespace
