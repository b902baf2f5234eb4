// The way out of a run's datagrams.
#include "pktsynth/outlet.hpp"

#include <sys/socket.h>

#include <string>

#include "tallyx/unique_fd.hpp"

namespace tallyx::pktsynth {

namespace {

// Whether a socket can be bound to the address, that is, whether it is one of this host's. The
// kernel refuses a datagram from any other source, with an error that does not tell that cause
// from others (IPv4 says the network is unreachable).
bool isOwnAddress(const IpAddress& address) {
    const UniqueFd probe(socket(address.addressFamily(), SOCK_DGRAM, 0));
    const SocketAddress a = SocketAddress::of(address, 0);
    return probe && bind(probe.get(), a.get(), a.length) == 0;
}

Outcome cannotSendFrom(const IpAddress& source) {
    return Outcome::error(std::string("cannot send from ") + addressText(source).data() +
                          ": not an address of this host");
}

}  // namespace

Outlet::Outlet(int sock, const SocketAddress& destination, std::uint16_t version, std::FILE* file,
               BatchSender::SendMany sendMany)
    : destination_(destination),
      v9_(version == 9),
      file_(v9_ ? file : nullptr),
      sender_(sock, destination_.get(), destination_.length, sendMany) {}

Outcome Outlet::deliver(const DatagramBatch& batch, std::uint32_t& sent) {
    const auto datagrams = batch.datagrams();
    if (file_ != nullptr) {
        // Each packet as one block, flushed at once; a failed write goes unnoticed, as the file
        // is a debugging aid.
        for (const std::span<const std::uint8_t> packet : datagrams) {
            std::fwrite(packet.data(), 1, packet.size(), file_);
            std::fflush(file_);
        }
        sent += static_cast<std::uint32_t>(datagrams.size());
        return {};
    }
    const auto sources = batch.sources();
    const BatchSender::Result r = sender_.send(datagrams, sources);
    sent += static_cast<std::uint32_t>(r.sent);
    if (r.error != 0 && !sources.empty() && !isOwnAddress(sources[r.sent])) {
        return cannotSendFrom(sources[r.sent]);
    }
    if (r.error != 0) {
        return v9_ ? v9SendFailure(r.error) : classicSendFailure();
    }
    return {};
}

}  // namespace tallyx::pktsynth
