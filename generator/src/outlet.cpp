// The way out of a run's datagrams.
#include "pktsynth/outlet.hpp"

namespace tallyx::pktsynth {

Outlet::Outlet(int sock, const sockaddr_in& destination, std::uint16_t version, std::FILE* file,
               BatchSender::SendMany sendMany)
    : destination_(destination),
      v9_(version == 9),
      file_(v9_ ? file : nullptr),
      sender_(sock, reinterpret_cast<const sockaddr*>(&destination_), sizeof destination_,
              sendMany) {}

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
    const BatchSender::Result r = sender_.send(datagrams);
    sent += static_cast<std::uint32_t>(r.sent);
    if (r.error != 0) {
        return v9_ ? v9SendFailure(r.error) : classicSendFailure();
    }
    return {};
}

}  // namespace tallyx::pktsynth
