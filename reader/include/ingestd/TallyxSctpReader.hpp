// ingestd: start-up, the connection to the collector, and the event loop.
#pragma once

#include "ingestd/hub.hpp"
#include "ingestd/log.hpp"
#include "ingestd/pool.hpp"
#include "ingestd/ports.hpp"
#include "ingestd/settings.hpp"
#include "tallyx/unique_fd.hpp"

namespace tallyx::ingestd {

inline constexpr int kHubConnectAttempts = 30;
inline constexpr int kHubRetrySeconds = 2;

// The connected collector socket on 127.0.0.1 (low 16 bits of forwardingport), after at most 30
// attempts 2 seconds apart; an empty one after the error line.
tallyx::UniqueFd connectToHub(const Settings& settings, const Log& log);

// The event loop: waits on the collector and every listening socket; each iteration handles at
// most one request, reads every ready listening socket in ascending port order, and forwards at
// most one packet. Returns the exit status when the daemon is to end.
int serve(int hubsock, Hub& hub, ListeningPorts& ports, PacketPool& pool, MessageSource& source,
          const Log& log);

// The whole daemon after parsing; returns its exit status.
int run(const Settings& settings, const Log& log);

}  // namespace tallyx::ingestd
