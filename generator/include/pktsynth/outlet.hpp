// Where the datagrams of a run go: in order, on the run's socket to its destination, or, for
// version 9 with an -F file, into that file instead.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pktsynth/datagram_batch.hpp"
#include "pktsynth/outcome.hpp"
#include "tallyx/batch_send.hpp"
#include "tallyx/ip_address.hpp"

namespace tallyx::pktsynth {

class Outlet {
  public:
    // file: the open -F file, or null; only version 9 writes into it. sendMany hands batches to
    // the kernel (tests put a stand-in in its place).
    Outlet(int sock, const SocketAddress& destination, std::uint16_t version, std::FILE* file,
           BatchSender::SendMany sendMany = ::sendmmsg);
    Outlet(const Outlet&) = delete;
    Outlet& operator=(const Outlet&) = delete;

    // Hands on the batch's datagrams, each from its source address if the batch names them; sent
    // counts every one that went. The first the system refuses stops the rest with the run's
    // message (for version 9 with the system's reason), or, for a source address the host cannot
    // send from, with a message that names it.
    Outcome deliver(const DatagramBatch& batch, std::uint32_t& sent);

  private:
    const SocketAddress destination_;
    const bool v9_;
    std::FILE* const file_;
    BatchSender sender_;
};

}  // namespace tallyx::pktsynth
