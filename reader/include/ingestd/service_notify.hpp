// Readiness and status for systemd when it runs the daemon as a service of Type=notify; outside
// systemd (no NOTIFY_SOCKET in the environment) every call does nothing.
#pragma once

#include "ingestd/pool.hpp"

namespace tallyx::ingestd {

// The link to the collector is up: the service has started.
void notifyReady();

// The counters of the statistics report just written, as the service's status line.
void notifyStatus(const StatsFigures& figures);

}  // namespace tallyx::ingestd
