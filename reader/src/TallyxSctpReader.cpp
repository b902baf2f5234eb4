// ingestd: the start-up sequence, the collector connection and the single select loop.
#include "ingestd/TallyxSctpReader.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "ingestd/sctp.hpp"
#include "ingestd/service_notify.hpp"
#include "ingestd/stats.hpp"

namespace tallyx::ingestd {
namespace {

// `nanosleep` stores the time still left in `left`, so a signal that interrupts the sleep resumes
// it for only the remainder. Any other error ends the wait early.
void sleepSeconds(int seconds) {
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Only `exitNormally` gives status 0; `exitWithError` gives 1.
int exitStatus(Outcome o) {
    return o == Outcome::exitNormally ? 0 : 1;
}

}  // namespace

// Connects only to the loopback address at `-forwardingport`, making up to `kHubConnectAttempts`
// attempts with a fresh socket each time. Every attempt after the first waits `kHubRetrySeconds`
// first. A failure to create a socket gives up at once. An empty descriptor means no link, and
// `run` then ends with status 1.
tallyx::UniqueFd connectToHub(const Settings& settings, const Log& log) {
    sockaddr_in hub{};
    hub.sin_family = AF_INET;
    hub.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    hub.sin_port = htons(static_cast<std::uint16_t>(settings.forwardingport));
    for (int attempt = 0; attempt < kHubConnectAttempts; ++attempt) {
        if (attempt > 0) {
            sleepSeconds(kHubRetrySeconds);
        }
        log.debug("opening socket to hub at port %d", settings.forwardingport);
        tallyx::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            log.error("error, can't create hub socket: %s, exiting", std::strerror(errno));
            return {};
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&hub), sizeof hub) == 0) {
            log.debug("connected to hub");
            return fd;
        }
    }
    log.error("error, can't connect to hub, giving up");
    return {};
}

int serve(int hubsock, Hub& hub, ListeningPorts& ports, PacketPool& pool, MessageSource& source,
          const Log& log) {
    for (;;) {
        // Copied on each pass, because `select` overwrites the set it is given with the ready
        // subset.
        fd_set ready = ports.selectionSet();
        const int count = ::select(ports.maxFileDesc() + 1, &ready, nullptr, nullptr, nullptr);
        log.debug("select returned %d fd(s)...", count);
        // With no timeout, a result of 0 or less is an error, for example EINTR from a signal; the
        // wait is simply repeated.
        if (count <= 0) {
            continue;
        }
        // Readiness belongs to the sockets that were there when select was called.
        const unsigned tableBefore = ports.updateCount();
        // Each pass handles work in a fixed order: a collector request first, because a port
        // update can change the table; then each ready listening socket in table order; then at
        // most one packet out.
        if (FD_ISSET(hubsock, &ready)) {
            const Outcome o = hub.handleRequest(ports);
            if (o != Outcome::carryOn) {
                return exitStatus(o);
            }
        }
        const bool tableChanged = ports.updateCount() != tableBefore;
        for (int i = 0; i < ports.portSocketCount(); ++i) {
            log.debug("checking tallyx listening ports");
            const int fd = ports.sockets()[static_cast<std::size_t>(i)];
            // An entry opened by this pass's port update may reuse a descriptor number that
            // belonged to a socket closed in the same update. For example, port 5000 on fd 7 is
            // ready and closed, and the new port 5001 gets fd 7. The ready bit belongs to the old
            // socket, so the new entry waits for the next `select`.
            if (FD_ISSET(fd, &ready) && !(tableChanged && ports.addedByLastUpdate(i))) {
                pool.receive(source, fd, ports.ports()[static_cast<std::size_t>(i)],
                             ports.listener(fd));
            }
        }
        // Forwarding clears the want flag, so each request from the collector yields at most one
        // packet. A request that finds nothing queued stays pending until a later pass has a
        // message queued.
        if (hub.wantsPacket() && pool.hasQueued()) {
            const Outcome o = hub.forwardPacket(pool);
            if (o != Outcome::carryOn) {
                return exitStatus(o);
            }
        }
    }
}

// The order of steps matters. The pool comes first, so its figures exist. The metrics file first
// shows the link as down. The service reports ready only once the connection is made. The
// statistics thread starts only after that, so a failed connection returns 1 with no thread to
// stop.
int run(const Settings& settings, const Log& log) {
    log.info("starting up SCTP Tallyx reader...");
    PacketPool pool(settings, log);
    // The metrics file shows the link down from the start until the link is made.
    std::optional<MetricsFile> metrics;
    if (!settings.metricsfile.empty()) {
        metrics.emplace(settings.metricsfile, log);
        metrics->write(statsFigures(pool), false);
    }
    const tallyx::UniqueFd hubsock = connectToHub(settings, log);
    if (!hubsock) {
        return 1;
    }
    notifyReady();
    std::optional<StatsThread> stats;
    // With an interval of 0 or less there is no statistics thread, so the metrics file is written
    // only here at start and after the link ends.
    if (settings.logstatsinterval > 0) {
        stats.emplace(settings.logstatsinterval, pool, log.out(), metrics ? &*metrics : nullptr);
    }
    SctpListenerOps ops;
    ListeningPorts ports(ops, log, settings.udpsocketbufsize, pool.counters());
    ports.setHubSocket(hubsock.get());
    log.debug("waiting for input...");
    SocketChannel channel(hubsock.get());
    Hub hub(channel, log, pool.counters());
    SctpMessageSource source(log);
    const int status = serve(hubsock.get(), hub, ports, pool, source, log);
    // The link has ended: once the statistics thread has stopped, the file says so last.
    stats.reset();
    if (metrics) {
        metrics->write(statsFigures(pool), false);
    }
    return status;
}

}  // namespace tallyx::ingestd
