// The receiving tools' socket and the one receive: datagrams taken in batches into a fixed ring of
// whole-datagram buffers, handed out one at a time with their sender and, when asked for, the
// kernel's arrival time and the address they were sent to.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <span>

#include "tallyx/flowtool.hpp"
#include "tallyx/ip_address.hpp"
#include "tallyx/unique_fd.hpp"

namespace tallyx::flowtool {

// The largest UDP payload over IPv4 fits: a datagram is always received whole.
inline constexpr std::size_t kReceiveBufferSize = 65535;
// The datagrams one receive call takes from the socket at most. Under load one call then costs
// each datagram a 32nd of its price; more slots save little more (the copy of each datagram
// remains), while every slot holds the largest UDP datagram.
inline constexpr std::size_t kReceiveBatch = 32;

// The message of a failed receive; it names the call the tools have always reported.
inline constexpr char kRecvfromFailed[] = "%s: recvfrom() failed, %s\n";

// What a receive does when no datagram is there yet, besides waiting for one.
struct ReceiveWait {
    // Flushed before the receive waits, so that what was printed is out whenever the tool waits,
    // at no cost per datagram under load.
    std::FILE* flushWhenIdle = nullptr;
    // Readable: the receive returns woken, without a datagram.
    int wakeFd = -1;
};

// A receiving tool's socket, and what the receive reports besides each datagram.
struct ReceiverSetup {
    std::uint16_t port = kDefaultPort;  // on all local addresses; 0: one the system picks
    int socketBuffer = kDefaultSocketBuffer;
    const char* bindFailed = kBindFailed;
    // The kernel's arrival time of every datagram (arrival()).
    bool arrivalTimes = false;
    // The local address every datagram was sent to (local()).
    bool localAddresses = false;
};

// Where a datagram came from.
struct Sender {
    IpAddress address;
    std::uint16_t port = 0;  // host order
};

class Receiver {
  public:
    // The socket bound, its receive buffer sized and the ring allocated; nullopt after the failed
    // call's message.
    static std::optional<Receiver> open(const char* program, const ReceiverSetup& setup);

    enum class Outcome { datagram, woken, failed };

    // The next datagram, received whole: from the ring while it holds any, else from one receive
    // that waits for a datagram and takes every other one ready with it. Failed after writing
    // the recvfrom message.
    Outcome next(const ReceiveWait& wait = {});
    // The datagram handed out last and its sender, valid until the next call.
    std::span<const std::uint8_t> datagram() const;
    const Sender& sender() const { return sender_; }
    // When the kernel took the datagram in, on the real-time clock (with arrivalTimes; the time
    // of its receive call when the kernel gave none).
    const timespec& arrival() const { return arrival_; }
    // The address the datagram was sent to (with localAddresses; else 0.0.0.0).
    const IpAddress& local() const { return local_; }
    // The port the socket is bound to.
    std::uint16_t port() const;

  private:
    struct Ring;
    struct RingFree {
        void operator()(Ring* r) const;
    };

    Receiver(const char* program, UniqueFd fd, const ReceiverSetup& setup);

    // The ways of waiting, one per kind of ReceiveWait.
    // Waits in the receive itself.
    Outcome receiveWaiting();
    // Takes what is ready; when nothing is, flushes the output, then waits in the receive.
    Outcome receiveFlushingWhenIdle(std::FILE* out);
    // Takes what is ready; when nothing is, flushes the output (if any), then waits for the
    // socket or the wake descriptor, whichever is first.
    Outcome receiveOrWake(int wakeFd, std::FILE* out);

    // A receive that does not wait: the datagram, a failure, or nullopt when none is ready.
    std::optional<Outcome> receiveReady();
    // Writes the recvfrom message for errno.
    Outcome failed() const;
    // One recvmmsg into the whole ring; false with errno set when it failed.
    bool fill(int flags);
    // Takes the ring's next datagram and what the kernel said about it.
    void take();
    // True when the wake descriptor became readable (and was drained).
    bool waitForEither(int wakeFd);

    const char* program_;
    UniqueFd fd_;
    bool arrivalTimes_;
    bool localAddresses_;
    std::unique_ptr<Ring, RingFree>
        ring_;                // fixed addresses: the kernel is handed pointers into it
    std::size_t filled_ = 0;  // datagrams of the last receive
    std::size_t next_ = 0;    // the next one to hand out
    timespec received_{};     // when the last receive call returned
    Sender sender_;
    timespec arrival_{};
    IpAddress local_;
};

}  // namespace tallyx::flowtool
