// A receiver for the demo of pktsynth until flowprint is built: listens on a free UDP port of
// 127.0.0.1, counts the datagrams by version (and version 8 by scheme) until it has the number
// asked for or the time is up, and prints the counts.
//   pktsynth_count_receiver <datagrams> <seconds>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tallyx/classic.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <datagrams> <seconds>\n", argv[0]);
        return 2;
    }
    const long wanted = std::atol(argv[1]);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::atol(argv[2]));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("count receiver");
        return 1;
    }
    std::printf("listening on 127.0.0.1 port %u\n", ntohs(a.sin_port));
    std::fflush(stdout);

    std::map<std::string, long> counts;
    long total = 0;
    std::uint8_t buf[65536];
    while (total < wanted) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            continue;
        }
        ++total;
        const auto d = tallyx::classic::decode({buf, static_cast<std::size_t>(n)});
        std::string kind = "version " + std::to_string(d.version);
        if (d.scheme != nullptr) {
            kind += " " + std::string(d.scheme->keyword);
        }
        if (d.status == tallyx::classic::DecodeStatus::ok) {
            kind += ", " + std::to_string(d.count) + " records, " + std::to_string(n) + " bytes";
        }
        ++counts[kind];
    }
    for (const auto& [kind, count] : counts) {
        std::printf("%6ld datagrams of %s\n", count, kind.c_str());
    }
    std::printf("%ld of %ld datagrams received\n", total, wanted);
    close(fd);
    return total == wanted ? 0 : 1;
}
