// Requests from the collector and packets to it.
#include "ingestd/hub.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "tallyx/bytes.hpp"
#include "tallyx/collector_link.hpp"

namespace tallyx::ingestd {

// Returns the raw `recv` result; `readFromHUB` interprets EINTR, end of stream and errors.
ssize_t SocketChannel::receive(void* dest, std::size_t length) {
    return ::recv(hubsock_, dest, length, 0);
}

// `MSG_NOSIGNAL` turns a write to a closed collector connection into an EPIPE error return rather
// than a SIGPIPE that would end the process.
ssize_t SocketChannel::send(const void* source, std::size_t length) {
    return ::send(hubsock_, source, length, MSG_NOSIGNAL);
}

void Hub::linkEnded() const {
    log_.info("exiting");
}

// Loops until exactly `len` bytes have arrived, because a stream may deliver them in pieces; for
// example, 4 bytes may come as 3 and then 1. EINTR retries the read. End of stream or any other
// error logs "exiting" and returns false.
bool Hub::readFromHUB(void* ptr, int len) {
    auto* next = static_cast<std::uint8_t*>(ptr);
    while (len > 0) {
        const ssize_t n = channel_.receive(next, static_cast<std::size_t>(len));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            linkEnded();
            return false;
        }
        next += n;
        len -= static_cast<int>(n);
    }
    return true;
}

// Reads one code byte. A want request only sets the flag and counts it. A port update is a
// big-endian count followed by that many big-endian ports; duplicates merge in the set, and a
// count that reads as negative yields an empty set. A link that ends mid-request is a normal exit;
// an unknown code is an error.
Outcome Hub::handleRequest(ListeningPorts& ports) {
    std::uint8_t code = 0;
    if (!readFromHUB(&code, 1)) {
        return Outcome::exitNormally;
    }
    if (code == kWantsPacket) {
        log_.debug("message from hub: wants a packet");
        hubWantsPacket_ = true;
        bump(counters_.wantsReceived_);
        return Outcome::carryOn;
    }
    if (code != kPortUpdate) {
        log_.error("unexpected request from hub: %d, exiting", code);
        return Outcome::exitWithError;
    }
    log_.debug("message from hub: port update");
    std::uint8_t field[kPortUpdateFieldSize];
    if (!readFromHUB(field, sizeof field)) {
        return Outcome::exitNormally;
    }
    const auto count = static_cast<std::int32_t>(be32(field));
    portSet_t updatedPorts;
    for (std::int32_t i = 0; i < count; ++i) {
        if (!readFromHUB(field, sizeof field)) {
            return Outcome::exitNormally;
        }
        updatedPorts.insert(static_cast<std::int32_t>(be32(field)));
    }
    return ports.updatePorts(updatedPorts) ? Outcome::carryOn : Outcome::exitWithError;
}

// Precondition: an entry is queued, which `serve` checks first. The header is built into the front
// of the buffer, and the whole buffer, from 0 to its limit, is sent.
Outcome Hub::forwardPacket(PacketPool& pool) {
    PacketMsg* entry = pool.takeOldest();
    hubWantsPacket_ = false;
    entry->buildHeader();
    Buffer& buffer = entry->getBuffer();
    buffer.position(0);
    const int length = buffer.limit();
    const std::uint8_t* data = buffer.array();
    // A stream socket may take part of a packet; the rest follows, or the packet would be cut
    // off in the collector's stream and every packet after it misread.
    int sent = 0;
    while (sent < length) {
        const ssize_t n = channel_.send(data + sent, static_cast<std::size_t>(length - sent));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sent += static_cast<int>(n);
    }
    // A packet not sent whole ends the link as a normal exit. Its entry goes back through
    // `putBack`, which skips the recovery check, since the daemon is ending.
    if (sent != length) {
        if (sent > 0) {
            log_.error("warning, send to hub returned less than expected size: %d", sent);
        }
        pool.putBack(entry);
        linkEnded();
        return Outcome::exitNormally;
    }
    bump(counters_.packetsForwarded_);
    log_.debug("sent %d bytes to hub", length);
    // Counted as forwarded only once every byte is sent; `giveBack` then frees the entry and runs
    // the recovery check.
    pool.giveBack(entry);
    return Outcome::carryOn;
}

}  // namespace tallyx::ingestd
