// The listening ports: one SCTP socket per port of the collector's last port set, the table the
// event loop scans in ascending port order, and the descriptor set it waits on.
#pragma once

#include <sys/select.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "ingestd/log.hpp"
#include "ingestd/pool.hpp"

namespace tallyx::ingestd {

using portSet_t = std::set<std::int32_t>;
using portToSocketMap_t = std::map<std::int32_t, int>;

// The system calls that set up a listening socket; each returns what the system call returns
// and leaves errno set on failure.
class ListenerOps {
  public:
    virtual ~ListenerOps() = default;
    virtual int createSocket() = 0;
    virtual int setReceiveBuffer(int fd, int bytes) = 0;
    virtual int subscribeEvents(int fd) = 0;
    virtual int bindPort(int fd, std::uint16_t port) = 0;
    virtual void listen(int fd) = 0;
    virtual void close(int fd) = 0;
};

class ListeningPorts {
  public:
    // Closing a socket ends its associations, which leave `counters`.
    ListeningPorts(ListenerOps& ops, const Log& log, int udpsocketbufsize, Counters& counters);
    ListeningPorts(const ListeningPorts&) = delete;
    ListeningPorts& operator=(const ListeningPorts&) = delete;
    // Closes every listening socket.
    ~ListeningPorts();

    // The selection set holds only the collector socket.
    void setHubSocket(int hubsock);

    // Makes the listening ports equal to the given set as far as the system allows. False when
    // the event subscription failed (the daemon ends with status 1).
    bool updatePorts(const portSet_t& updatedPorts);

    const portSet_t& portSet() const { return portSet_; }
    const portToSocketMap_t& portToSocketMap() const { return portToSocketMap_; }
    int portSocketCount() const { return portSocketCount_; }
    const std::vector<std::int32_t>& ports() const { return ports_; }
    const std::vector<int>& sockets() const { return sockets_; }
    // Whether table entry i was opened by the last update (it was not there when the event loop
    // last waited).
    bool addedByLastUpdate(int i) const { return addedByLastUpdate_[static_cast<std::size_t>(i)]; }
    // Counts the updates, so that the event loop sees whether its table changed under it.
    unsigned updateCount() const { return updateCount_; }
    const fd_set& selectionSet() const { return selectionSet_; }
    int maxFileDesc() const { return maxFileDesc_; }
    // What the receive step keeps for the socket.
    ListenerState& listener(int fd) { return listeners_[static_cast<std::size_t>(fd)]; }

  private:
    void closeSocket(int fd);
    // An open and set-up socket for the port, or -1 when it is skipped. Sets `fatal` when the
    // event subscription failed.
    int openListener(std::int32_t port, bool& fatal);

    ListenerOps& ops_;
    const Log& log_;
    const int udpsocketbufsize_;
    Counters& counters_;
    int hubsock_ = -1;
    portSet_t portSet_;
    portToSocketMap_t portToSocketMap_;
    std::vector<std::int32_t> ports_;
    std::vector<int> sockets_;
    std::vector<bool> addedByLastUpdate_;
    int portSocketCount_ = 0;
    fd_set selectionSet_;
    int maxFileDesc_ = -1;
    unsigned updateCount_ = 0;
    std::array<ListenerState, FD_SETSIZE> listeners_{};
};

}  // namespace tallyx::ingestd
