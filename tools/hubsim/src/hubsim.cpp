// hubsim: accepts ingestd's connection, sends port sets, asks for packets (one request at a time,
// as fast as they come or paced by absolute deadlines), decodes and prints or checks each packet,
// and closes the link after N packets, on request, or on SIGINT or SIGTERM.
#include "hubsim/hubsim.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>

#include "hubsim/link.hpp"
#include "tallyx/generated_payload.hpp"
#include "tallyx/numbers.hpp"
#include "tallyx/signals.hpp"

namespace tallyx::hubsim {
namespace {

using Clock = std::chrono::steady_clock;

// Port numbers separated by commas or blanks; an empty text is the empty set.
bool parsePorts(std::string text, std::vector<std::int32_t>& out) {
    std::replace(text.begin(), text.end(), ',', ' ');
    std::istringstream in(text);
    std::string word;
    out.clear();
    while (in >> word) {
        long v = 0;
        if (!toLongInRange(word.c_str(), INT32_MIN, INT32_MAX, v)) {
            return false;
        }
        out.push_back(static_cast<std::int32_t>(v));
    }
    return true;
}

// The ports separated by blanks, "(none)" for the empty set. Appended piece by piece: g++ 12 at
// -O3 takes the copy of a concatenated temporary for an overlapping one (-Werror=restrict).
std::string joined(const std::vector<std::int32_t>& ports) {
    if (ports.empty()) {
        return "(none)";
    }
    std::string s = std::to_string(ports.front());
    for (std::size_t i = 1; i < ports.size(); ++i) {
        s += ' ';
        s += std::to_string(ports[i]);
    }
    return s;
}

void printPacket(unsigned long long number, const Packet& p, bool hex) {
    std::printf("packet %llu: from %s port %d stream %d time %llu length %d", number,
                addressText(p.header.address).data(), p.header.localPort, p.header.streamId,
                static_cast<unsigned long long>(p.header.timestampMillis), p.header.payloadLength);
    if (hex) {
        std::printf(" payload");
        for (const std::uint8_t b : p.payload) {
            std::printf(" %02x", b);
        }
    }
    std::printf("\n");
}

// Waits for the daemon's connection; false when a signal came first.
bool waitForDaemon(CollectorLink& link, const SignalCatch& signals) {
    for (;;) {
        pollfd fds[2] = {{link.listenFd(), POLLIN, 0}, {signals.wakeFd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (signals.caught() != 0) {
            return false;
        }
        if (ready > 0 && fds[0].revents != 0 && link.accept(std::chrono::milliseconds(0))) {
            return true;
        }
    }
}

// Reads what standard input has and acts on every whole line: "ports ..." sends a port set,
// "close" asks for the end. True when the link is to be closed.
bool readCommands(CollectorLink& link, std::string& pending, bool& stdinOpen) {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
        stdinOpen = false;  // no more commands; go on serving
    } else {
        pending.append(buf, static_cast<std::size_t>(n));
    }
    bool closeAsked = false;
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        std::vector<std::int32_t> ports;
        if (line.rfind("ports", 0) == 0 && parsePorts(line.substr(5), ports)) {
            link.updatePorts(ports);
            std::printf("hubsim: sent port set %s\n", joined(ports).c_str());
        } else if (line == "close") {
            closeAsked = true;
        } else if (!line.empty()) {
            std::fprintf(stderr, "hubsim: unknown command: %s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    return closeAsked;
}

}  // namespace

std::optional<Settings> parseArgs(int argc, const char* const* argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "-quiet") {
            s.quiet = true;
            continue;
        }
        if (name == "-hex") {
            s.hex = true;
            continue;
        }
        if (name == "-check") {
            s.check = true;
            continue;
        }
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const char* value = argv[++i];
        long n = 0;
        bool ok = false;
        if (name == "-port") {
            ok = toLongInRange(value, 0, 65535, n);
            s.port = static_cast<int>(n);
        } else if (name == "-count") {
            ok = toLongInRange(value, 0, 2000000000, n);
            s.count = n;
        } else if (name == "-rate") {
            ok = toNonNegative(value, s.rate);
        } else if (name == "-ports") {
            std::vector<std::int32_t> ports;
            ok = parsePorts(value, ports);
            s.ports = std::move(ports);
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    if (s.port < 0) {
        return std::nullopt;
    }
    return s;
}

int run(const Settings& s) {
    // A signal ends the run in order: the link closed, then the summary.
    const SignalCatch signals({SIGINT, SIGTERM});
    std::optional<CollectorLink> link;
    try {
        link.emplace(static_cast<std::uint16_t>(s.port));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hubsim: %s\n", e.what());
        return 1;
    }
    std::printf("hubsim: listening on 127.0.0.1 port %u\n", link->port());
    std::fflush(stdout);
    if (!waitForDaemon(*link, signals)) {
        return 0;
    }
    std::printf("hubsim: ingestd connected\n");
    if (s.ports) {
        link->updatePorts(*s.ports);
        std::printf("hubsim: sent port set %s\n", joined(*s.ports).c_str());
    }
    std::fflush(stdout);

    const auto start = Clock::now();
    Clock::time_point firstPacket, lastPacket;
    unsigned long long received = 0, payloadBytes = 0, bad = 0;
    bool outstanding = false;
    bool stdinOpen = true;
    bool closedByPeer = false;
    std::string pendingInput;
    Packet packet;
    while (signals.caught() == 0 &&
           (s.count == 0 || received < static_cast<unsigned long long>(s.count))) {
        auto due = start;
        if (s.rate > 0) {
            due += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(received) / s.rate));
        }
        if (!outstanding && Clock::now() >= due) {
            if (!link->wantPacket()) {
                closedByPeer = true;
                break;
            }
            outstanding = true;
        }
        pollfd fds[3] = {{link->linkFd(), POLLIN, 0},
                         {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0},
                         {signals.wakeFd(), POLLIN, 0}};
        int timeout = -1;
        if (!outstanding) {
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count() +
                1);
            timeout = timeout < 0 ? 0 : timeout;
        }
        if (::poll(fds, 3, timeout) < 0 || signals.caught() != 0) {
            continue;  // the loop condition decides
        }
        if (fds[1].revents != 0 && readCommands(*link, pendingInput, stdinOpen)) {
            break;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        const ReadEnd end = link->readPacket(packet, std::chrono::seconds(10));
        if (end == ReadEnd::closed) {
            closedByPeer = true;
            break;
        }
        if (end != ReadEnd::packet) {
            std::fprintf(stderr, "hubsim: %s after %llu packets\n",
                         end == ReadEnd::badHeader ? "bad packet header" : "packet cut off",
                         received);
            return 1;
        }
        outstanding = false;
        lastPacket = Clock::now();
        if (received == 0) {
            firstPacket = lastPacket;
        }
        ++received;
        payloadBytes += packet.payload.size();
        if (!s.quiet) {
            printPacket(received, packet, s.hex);
        }
        if (s.check && !isWholeGeneratedPayload(packet.payload)) {
            ++bad;
            std::fprintf(stderr, "hubsim: packet %llu is not a whole generated payload\n",
                         received);
        }
    }
    link->closeLink();
    // From the first packet to the last one: waiting for the first one is not the link's speed.
    const double seconds = std::chrono::duration<double>(lastPacket - firstPacket).count();
    if (closedByPeer) {
        std::printf("hubsim: link closed by ingestd\n");
    }
    std::printf("hubsim: %llu packets, %llu payload bytes, %llu bad, in %.3f s", received,
                payloadBytes, bad, seconds);
    if (seconds > 0 && received > 1) {
        std::printf(" (%.0f packets/s)", static_cast<double>(received - 1) / seconds);
    }
    std::printf("\n");
    std::fflush(stdout);
    return bad == 0 && !closedByPeer ? 0 : 1;
}

}  // namespace tallyx::hubsim
