// Any byte stream from the collector through the request handling, the port updates and the
// forwarding of queued packets: the daemon ends only through its exit paths, and its port table,
// selection set and pool stay consistent after every request.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>

#include "ingestd/hub.hpp"
#include "ingestd/pool.hpp"
#include "ingestd/ports.hpp"
#include "ingestd/settings.hpp"

namespace {

using namespace tallyx::ingestd;

// The collector: the fuzz input, in reads of varying size; every send is taken whole.
class InputChannel : public HubChannel {
  public:
    explicit InputChannel(std::span<const std::uint8_t> data) : data_(data) {}
    ssize_t receive(void* dest, std::size_t length) override {
        if (data_.empty()) {
            return 0;
        }
        const std::size_t n = std::min({length, data_.size(), std::size_t{1} + data_[0] % 5});
        std::memcpy(dest, data_.data(), n);
        data_ = data_.subspan(n);
        return static_cast<ssize_t>(n);
    }
    ssize_t send(const void*, std::size_t length) override { return static_cast<ssize_t>(length); }

  private:
    std::span<const std::uint8_t> data_;
};

// Descriptors are numbers, reused once closed; some ports cannot be bound.
class NumberOps : public ListenerOps {
  public:
    int createSocket() override {
        int fd = 10;
        while (open.count(fd) != 0) {
            ++fd;
        }
        open.insert(fd);
        return fd;
    }
    int setReceiveBuffer(int, int) override { return 0; }
    int subscribeEvents(int) override { return 0; }
    int bindPort(int, std::uint16_t port) override {
        if (port % 7 == 0) {
            errno = EADDRINUSE;
            return -1;
        }
        return 0;
    }
    void listen(int) override {}
    void close(int fd) override {
        if (open.erase(fd) != 1) {
            std::abort();  // closed twice, or never opened
        }
    }
    std::set<int> open;
};

// A message of 1 to 4 bytes whenever asked.
class SteadySource : public MessageSource {
  public:
    Received receiveFull(int, std::uint8_t* dest, int size) override {
        Received r;
        r.count = size < 4 ? size : 4;
        std::memset(dest, 0xAB, static_cast<std::size_t>(r.count));
        return r;
    }
    Received receivePlain(int fd, std::uint8_t* dest, int size) override {
        return receiveFull(fd, dest, size);
    }
};

void check(const ListeningPorts& ports, const NumberOps& ops, const PacketPool& pool, int hub) {
    const auto& table = ports.ports();
    int maxFd = hub;
    std::set<int> listed;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if ((i > 0 && table[i - 1] >= table[i]) || ports.portSet().count(table[i]) != 1 ||
            ports.portToSocketMap().at(table[i]) != ports.sockets()[i] ||
            !FD_ISSET(ports.sockets()[i], &ports.selectionSet())) {
            std::abort();
        }
        maxFd = std::max(maxFd, ports.sockets()[i]);
        listed.insert(ports.sockets()[i]);
    }
    if (static_cast<std::size_t>(ports.portSocketCount()) != table.size() ||
        ports.portSet().size() != table.size() || ports.maxFileDesc() != maxFd ||
        listed != ops.open ||
        pool.freeEntries() + pool.queuedEntries() != static_cast<std::size_t>(pool.poolSize())) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::FILE* sink = std::fopen("/dev/null", "w");
    const char* argv[] = {"ingestd", "-forwardingport", "1", "-udpsocketbufsize",
                          "1",       "-packetpoolsize", "3", "-maxpacketsize",
                          "8"};
    const Settings settings = *parseArgs(9, argv);
    const Log log(sink, sink, true);
    PacketPool pool(settings, log);
    NumberOps ops;
    SteadySource source;
    constexpr int kHub = 3;
    ListeningPorts ports(ops, log, 1, pool.counters());
    ports.setHubSocket(kHub);
    InputChannel channel({data, size});
    Hub hub(channel, log, pool.counters());
    for (;;) {
        const Outcome o = hub.handleRequest(ports);
        if (o != Outcome::carryOn) {
            break;
        }
        check(ports, ops, pool, kHub);
        // Every listening socket brings a message; a wanted one goes out.
        for (std::size_t i = 0; i < ports.sockets().size(); ++i) {
            const int fd = ports.sockets()[i];
            pool.receive(source, fd, ports.ports()[i], ports.listener(fd));
        }
        if (hub.wantsPacket() && pool.hasQueued() && hub.forwardPacket(pool) != Outcome::carryOn) {
            std::abort();  // the channel takes every send
        }
        check(ports, ops, pool, kHub);
    }
    return 0;
}
