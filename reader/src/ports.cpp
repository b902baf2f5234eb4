// Port updates: removals first, then additions, then the table and the selection set anew.
#include "ingestd/ports.hpp"

#include <cerrno>
#include <cstring>

namespace tallyx::ingestd {

// selectionSet_ starts empty; setHubSocket or updatePorts fill it.
ListeningPorts::ListeningPorts(ListenerOps& ops, const Log& log, int udpsocketbufsize,
                               Counters& counters)
    : ops_(ops), log_(log), udpsocketbufsize_(udpsocketbufsize), counters_(counters) {
    FD_ZERO(&selectionSet_);
}

// Closes every listening socket still in the map; the hub socket is not closed here.
ListeningPorts::~ListeningPorts() {
    for (const auto& [port, fd] : portToSocketMap_) {
        ops_.close(fd);
    }
}

// Resets the selection set to only the hub socket. Listening sockets are left out of it until the
// next updatePorts rebuilds the whole set.
void ListeningPorts::setHubSocket(int hubsock) {
    hubsock_ = hubsock;
    FD_ZERO(&selectionSet_);
    FD_SET(hubsock_, &selectionSet_);
    maxFileDesc_ = hubsock_;
}

// The socket's associations are taken off the shared count before its state is reset, so the total
// stays the sum over open sockets.
void ListeningPorts::closeSocket(int fd) {
    ListenerState& state = listener(fd);
    lower(counters_.associations_, state.associations);
    state = ListenerState{};
    ops_.close(fd);
}

// Returns the new descriptor, or -1 on failure. fatal is set only when subscribing to SCTP events
// fails; every other failure skips just this port.
int ListeningPorts::openListener(std::int32_t port, bool& fatal) {
    log_.debug("adding listening port %d", port);
    const int fd = ops_.createSocket();
    if (fd < 0) {
        log_.error("can't create socket for port %d: %s", port, std::strerror(errno));
        return -1;
    }
    if (fd >= FD_SETSIZE) {
        // The event loop's select cannot watch it.
        ops_.close(fd);
        // EMFILE is named as the reason because this check sets no errno of its own.
        log_.error("can't create socket for port %d: %s", port, std::strerror(EMFILE));
        return -1;
    }
    log_.debug("setting socket buffer size: %d", udpsocketbufsize_);
    // A buffer-size failure only warns; the socket is still used.
    if (ops_.setReceiveBuffer(fd, udpsocketbufsize_) != 0) {
        log_.error("warning, can't set socket receive buffer size to %d: %s", udpsocketbufsize_,
                   std::strerror(errno));
    }
    log_.debug("Subscribing for SCTP Events");
    if (ops_.subscribeEvents(fd) != 0) {
        log_.error("Error: setsockopt SCTP EVENTS");
        ops_.close(fd);
        fatal = true;
        return -1;
    }
    if (ops_.bindPort(fd, static_cast<std::uint16_t>(port)) != 0) {
        log_.error("error, can't bind to port %d: %s", port, std::strerror(errno));
        ops_.close(fd);
        return -1;
    }
    listener(fd) = ListenerState{};
    return fd;
}

// Ports in both sets keep their sockets. Removed ports are closed first, then new ports are
// opened. Returns false only on a fatal open; in that case ports opened earlier in this call stay
// in portSet_ and the map, but the selection set and tables are not rebuilt.
bool ListeningPorts::updatePorts(const portSet_t& updatedPorts) {
    for (auto it = portSet_.begin(); it != portSet_.end();) {
        if (updatedPorts.count(*it) != 0) {
            ++it;
            continue;
        }
        log_.debug("removing port %d", *it);
        closeSocket(portToSocketMap_.at(*it));
        portToSocketMap_.erase(*it);
        // erase returns the following iterator, so the loop continues safely after a removal.
        it = portSet_.erase(it);
    }
    portSet_t added;
    for (const std::int32_t port : updatedPorts) {
        if (portSet_.count(port) != 0) {
            continue;
        }
        bool fatal = false;
        const int fd = openListener(port, fatal);
        if (fatal) {
            return false;
        }
        if (fd < 0) {
            continue;
        }
        portSet_.insert(port);
        portToSocketMap_[port] = fd;
        added.insert(port);
        ops_.listen(fd);
    }
    // The tables are rebuilt from portSet_ in its iteration order, so ports_, sockets_ and
    // addedByLastUpdate_ stay index-aligned. maxFileDesc_ ends as the largest descriptor in the
    // set.
    FD_ZERO(&selectionSet_);
    if (hubsock_ >= 0) {
        FD_SET(hubsock_, &selectionSet_);
    }
    ++updateCount_;
    portSocketCount_ = static_cast<int>(portSet_.size());
    ports_.assign(portSet_.begin(), portSet_.end());
    sockets_.clear();
    addedByLastUpdate_.clear();
    maxFileDesc_ = hubsock_;
    for (const std::int32_t port : ports_) {
        const int fd = portToSocketMap_.at(port);
        sockets_.push_back(fd);
        addedByLastUpdate_.push_back(added.count(port) != 0);
        FD_SET(fd, &selectionSet_);
        if (fd > maxFileDesc_) {
            maxFileDesc_ = fd;
        }
    }
    return true;
}

}  // namespace tallyx::ingestd
