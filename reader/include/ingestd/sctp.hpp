// The kernel's SCTP: one-to-many listening sockets and the reading of one message from them.
#pragma once

#include "ingestd/log.hpp"
#include "ingestd/pool.hpp"
#include "ingestd/ports.hpp"

namespace tallyx::ingestd {

class SctpListenerOps : public ListenerOps {
  public:
    int createSocket() override;
    int setReceiveBuffer(int fd, int bytes) override;
    // Data I/O (for the stream number), association change and shutdown events; nothing else.
    int subscribeEvents(int fd) override;
    int bindPort(int fd, std::uint16_t port) override;
    void listen(int fd) override;
    void close(int fd) override;
};

class SctpMessageSource : public MessageSource {
  public:
    explicit SctpMessageSource(const Log& log) : log_(log) {}
    Received receiveFull(int fd, std::uint8_t* dest, int size) override;
    Received receivePlain(int fd, std::uint8_t* dest, int size) override;

  private:
    const Log& log_;
};

}  // namespace tallyx::ingestd
