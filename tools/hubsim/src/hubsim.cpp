// hubsim: accepts ingestd's connection, sends port sets, asks for packets (one request at a time,
// as fast as they come or paced by absolute deadlines), decodes and prints or checks each packet,
// and closes the link after N packets or on request.
#include "hubsim/hubsim.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "hubsim/link.hpp"
#include "sctpsend/payload.hpp"

namespace hubsim {
namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

bool parseLong(const char* text, long low, long high, long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && out >= low && out <= high;
}

// Port numbers separated by commas or blanks; an empty text is the empty set.
bool parsePorts(const std::string& text, std::vector<std::int32_t>& out) {
    std::string spaced = text;
    for (char& c : spaced) {
        if (c == ',') {
            c = ' ';
        }
    }
    std::istringstream in(spaced);
    std::string word;
    out.clear();
    while (in >> word) {
        long v = 0;
        if (!parseLong(word.c_str(), INT32_MIN, INT32_MAX, v)) {
            return false;
        }
        out.push_back(static_cast<std::int32_t>(v));
    }
    return true;
}

std::string joined(const std::vector<std::int32_t>& ports) {
    std::string s;
    for (const std::int32_t p : ports) {
        if (!s.empty()) {
            s += ' ';
        }
        s += std::to_string(p);
    }
    return s.empty() ? "(none)" : s;
}

void printPacket(unsigned long long number, const Packet& p, bool hex) {
    char from[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &p.header.address, from, sizeof from);
    std::printf("packet %llu: from %s port %d stream %d time %llu length %d", number, from,
                p.header.localPort, p.header.streamId,
                static_cast<unsigned long long>(p.header.timestampMillis), p.header.payloadLength);
    if (hex) {
        std::printf(" payload");
        for (const std::uint8_t b : p.payload) {
            std::printf(" %02x", b);
        }
    }
    std::printf("\n");
}

}  // namespace

std::optional<Options> parseOptions(int argc, const char* const* argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "-quiet") {
            o.quiet = true;
            continue;
        }
        if (name == "-hex") {
            o.hex = true;
            continue;
        }
        if (name == "-check") {
            o.check = true;
            continue;
        }
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const char* value = argv[++i];
        long n = 0;
        if (name == "-port" && parseLong(value, 0, 65535, n)) {
            o.port = static_cast<int>(n);
        } else if (name == "-count" && parseLong(value, 0, 2000000000, n)) {
            o.count = n;
        } else if (name == "-rate") {
            char* end = nullptr;
            o.rate = std::strtod(value, &end);
            if (end == value || *end != '\0' || o.rate < 0) {
                return std::nullopt;
            }
        } else if (name == "-ports") {
            std::vector<std::int32_t> ports;
            if (!parsePorts(value, ports)) {
                return std::nullopt;
            }
            o.ports = ports;
        } else {
            return std::nullopt;
        }
    }
    if (o.port < 0) {
        return std::nullopt;
    }
    return o;
}

int run(const Options& o) {
    using Clock = std::chrono::steady_clock;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<CollectorLink> link;
    try {
        link.emplace(static_cast<std::uint16_t>(o.port));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hubsim: %s\n", e.what());
        return 1;
    }
    std::printf("hubsim: listening on 127.0.0.1 port %u\n", link->port());
    std::fflush(stdout);
    while (!link->accept(std::chrono::milliseconds(200))) {
        if (stopRequested) {
            return 0;
        }
    }
    std::printf("hubsim: ingestd connected\n");
    if (o.ports) {
        link->updatePorts(*o.ports);
        std::printf("hubsim: sent port set %s\n", joined(*o.ports).c_str());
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
    while (!stopRequested &&
           (o.count == 0 || received < static_cast<unsigned long long>(o.count))) {
        auto due = start;
        if (o.rate > 0) {
            due += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(received) / o.rate));
        }
        if (!outstanding && Clock::now() >= due) {
            if (!link->wantPacket()) {
                closedByPeer = true;
                break;
            }
            outstanding = true;
        }
        pollfd fds[2] = {{link->linkFd(), POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
        int timeout = -1;
        if (!outstanding) {
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count() +
                1);
            timeout = timeout < 0 ? 0 : timeout;
        }
        if (::poll(fds, 2, timeout) < 0) {
            continue;  // a signal: the loop condition decides
        }
        if (fds[1].revents != 0) {
            char buf[4096];
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) {
                stdinOpen = false;  // no more commands; go on serving
            } else {
                pendingInput.append(buf, static_cast<std::size_t>(n));
            }
            std::size_t eol;
            bool closeAsked = false;
            while ((eol = pendingInput.find('\n')) != std::string::npos) {
                const std::string line = pendingInput.substr(0, eol);
                pendingInput.erase(0, eol + 1);
                std::vector<std::int32_t> ports;
                if (line.rfind("ports", 0) == 0 && parsePorts(line.substr(5), ports)) {
                    link->updatePorts(ports);
                    std::printf("hubsim: sent port set %s\n", joined(ports).c_str());
                } else if (line == "close") {
                    closeAsked = true;
                } else if (!line.empty()) {
                    std::fprintf(stderr, "hubsim: unknown command: %s\n", line.c_str());
                }
                std::fflush(stdout);
            }
            if (closeAsked) {
                break;
            }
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
        if (!o.quiet) {
            printPacket(received, packet, o.hex);
        }
        if (o.check && (!packet.header.prefixValid || !sctpsend::payloadIsWhole(packet.payload))) {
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

}  // namespace hubsim
