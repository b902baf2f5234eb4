// The collector link: one-byte requests in, packets (header and message) out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "ingestd/log.hpp"
#include "ingestd/pool.hpp"
#include "ingestd/ports.hpp"

namespace tallyx::ingestd {

// The byte stream to and from the collector; both calls behave like recv and send.
class HubChannel {
  public:
    virtual ~HubChannel() = default;
    virtual ssize_t receive(void* dest, std::size_t length) = 0;
    virtual ssize_t send(const void* source, std::size_t length) = 0;
};

// The connected collector socket. A send to a collector that has gone fails instead of raising
// SIGPIPE, so that the daemon ends through its own exit path.
class SocketChannel : public HubChannel {
  public:
    explicit SocketChannel(int hubsock) : hubsock_(hubsock) {}
    ssize_t receive(void* dest, std::size_t length) override;
    ssize_t send(const void* source, std::size_t length) override;

  private:
    int hubsock_;
};

// What the event loop does after a step.
enum class Outcome { carryOn, exitNormally, exitWithError };

class Hub {
  public:
    Hub(HubChannel& channel, const Log& log, Counters& counters)
        : channel_(channel), log_(log), counters_(counters) {}

    // Exactly len bytes; false (after "exiting") when the collector closed the link or a read
    // failed.
    bool readFromHUB(void* ptr, int len);
    // Reads and handles exactly one request.
    Outcome handleRequest(ListeningPorts& ports);
    // Sends the oldest queued message whole; only when the collector wants one and one is queued.
    Outcome forwardPacket(PacketPool& pool);

    bool wantsPacket() const { return hubWantsPacket_; }

  private:
    void linkEnded() const;

    HubChannel& channel_;
    const Log& log_;
    Counters& counters_;
    bool hubWantsPacket_ = false;
};

}  // namespace tallyx::ingestd
