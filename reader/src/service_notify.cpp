// Readiness and status for systemd, through libsystemd's sd_notify.
#include "ingestd/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <string>

namespace tallyx::ingestd {

void notifyReady() {
    sd_notify(0, "READY=1");
}

void notifyStatus(const StatsFigures& figures) {
    const std::string message = "STATUS=" + statsCounters(figures, "; ");
    sd_notify(0, message.c_str());
}

}  // namespace tallyx::ingestd
