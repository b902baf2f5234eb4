// The three receiving tools on their one socket: IPv4 and IPv6 exporters on the same port, and on
// a host without IPv6 the IPv4 socket as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tallyx/capture/reader.hpp"
#include "tallyx/test/datagrams.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/test/process.hpp"
#include "tallyx/test/receiver.hpp"

#ifndef TALLYX_WITHOUT_IPV6
#error "TALLYX_WITHOUT_IPV6 must name the program that refuses IPv6 sockets"
#endif

namespace tallyx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Sent {
    std::string from, to;
    Bytes datagram;
};

// What a tool made of the datagrams sent to it, in a form every tool can be compared by.
struct Tool {
    std::string name;
    std::vector<std::string> args;
    std::string ready;
    // The tool's words about the datagrams, from its output and the folder it was given.
    std::string (*report)(const RunResult&, const TempDir&, const std::vector<Sent>&);
};

// Runs the tool (through the program that refuses IPv6 sockets, when asked), sends the datagrams
// to its port twice over (so that every exporter is heard before the recorder's first one is
// complete) and ends it with SIGTERM once it has taken them, where it does not end by itself.
RunResult runWith(const Tool& tool, const std::vector<Sent>& sent, const TempDir& dir,
                  bool withoutIpv6) {
    const std::uint16_t port = freeUdpPort();
    std::vector<std::string> argv = {binPath(tool.name), "-p", std::to_string(port)};
    argv.insert(argv.end(), tool.args.begin(), tool.args.end());
    if (tool.name == "flowrec") {
        argv.insert(argv.end(), {"-d", dir.path(), "-w", dir.file("rec.pcap")});
    }
    if (withoutIpv6) {
        argv.insert(argv.begin(), TALLYX_WITHOUT_IPV6);
    }
    Child child(argv);
    EXPECT_TRUE(child.waitForOut(tool.ready)) << child.err();
    for (int round = 0; round < 2; ++round) {
        for (const Sent& s : sent) {
            UdpSocket(s.from).sendTo(port, s.datagram, s.to);
        }
    }
    if (tool.name == "flowprint") {
        std::string lines;
        for (int round = 0; round < 2; ++round) {
            for (const Sent& s : sent) {
                lines += "Received a version 5 flow from " + s.from + "\n";
            }
        }
        EXPECT_TRUE(child.waitForOut(lines));
        child.signal(SIGTERM);
    }
    return child.wait();
}

std::string printed(const RunResult& r, const TempDir&, const std::vector<Sent>&) {
    return r.out;
}

std::string counted(const RunResult& r, const TempDir&, const std::vector<Sent>& sent) {
    // flowrate ends by itself once it has counted them all.
    return r.out.find("ended: ") != std::string::npos
               ? std::to_string(2 * sent.size()) + " datagrams counted\n"
               : "not ended: " + r.out;
}

std::string recorded(const RunResult& r, const TempDir& dir, const std::vector<Sent>& sent) {
    std::string report = r.err;
    for (const Sent& s : sent) {
        report += s.from + ": " + std::to_string(readFile(dir.file(s.from)).size()) + " bytes\n";
    }
    return report;
}

const std::vector<Tool>& tools() {
    static const std::vector<Tool> all = {
        {"flowprint", {"-a"}, "Listening on", printed},
        {"flowrate", {"-c", "6"}, "started: ", counted},
        {"flowrec", {"-c", "2"}, "Listening on", recorded},
    };
    return all;
}

// What each tool says about the datagrams: the same for an IPv6 exporter as for an IPv4 one.
std::string expected(const Tool& tool, const TempDir& dir, const std::vector<Sent>& sent) {
    std::string text;
    if (tool.name == "flowprint") {
        text = "\nListening on ";  // the port is left out
        for (int round = 0; round < 2; ++round) {
            for (const Sent& s : sent) {
                text += "Received a version 5 flow from " + s.from + "\n";
            }
        }
    } else if (tool.name == "flowrate") {
        text = std::to_string(2 * sent.size()) + " datagrams counted\n";
    } else {
        for (const Sent& s : sent) {
            text += "2 flows has been recorded in " + dir.file(s.from) + "\n";
        }
        text += "Finished recording\n";
        for (const Sent& s : sent) {
            text += s.from + ": 2928 bytes\n";
        }
    }
    return text;
}

// flowprint's listening line carries the port, which the comparison leaves out.
std::string withoutPort(const std::string& out) {
    const std::string head = "\nListening on ";
    if (out.rfind(head, 0) != 0) {
        return out;
    }
    const std::size_t end = out.find('\n', head.size());
    return end == std::string::npos ? out : head + out.substr(end + 1);
}

TEST(ReceivingToolsDualStack, EachToolTakesIpv4AndIpv6ExportersOnOnePort) {
    stayOnThisCpu();  // datagrams from several sockets arrive in the order sent
    if (!privateNetwork() || !addLoopbackAddress("2001:db8::7")) {
        GTEST_SKIP() << "no network namespace of the test's own";
    }
    const std::vector<Sent> sent = {
        {"127.0.0.2", "127.0.0.1", ClassicBuilder(5, 1)},
        {"2001:db8::7", "::1", ClassicBuilder(5, 1)},
        {"::1", "2001:db8::7", ClassicBuilder(5, 1)},
    };
    for (const Tool& tool : tools()) {
        SCOPED_TRACE(tool.name);
        const TempDir dir;
        const RunResult r = runWith(tool, sent, dir, false);
        EXPECT_EQ(withoutPort(tool.report(r, dir, sent)), expected(tool, dir, sent));
    }
}

// Without IPv6 the tools fall back to the IPv4 socket: everything as before, the local address
// of each datagram included (in flowrec's capture).
TEST(ReceivingToolsDualStack, OnAHostWithoutIpv6EachToolTakesIpv4AsBefore) {
    stayOnThisCpu();
    if (run({TALLYX_WITHOUT_IPV6, "/bin/true"}).status != 0) {
        GTEST_SKIP() << "IPv6 sockets cannot be refused on this machine";
    }
    const std::vector<Sent> sent = {
        {"127.0.0.2", "127.0.0.3", ClassicBuilder(5, 1)},
        {"127.0.0.4", "127.0.0.1", ClassicBuilder(5, 1)},
        {"127.0.0.5", "127.0.0.1", ClassicBuilder(5, 1)},
    };
    for (const Tool& tool : tools()) {
        SCOPED_TRACE(tool.name);
        const TempDir dir;
        const RunResult r = runWith(tool, sent, dir, true);
        EXPECT_EQ(withoutPort(tool.report(r, dir, sent)), expected(tool, dir, sent)) << r.err;
        if (tool.name == "flowrec") {
            capture::Reader reader;
            ASSERT_TRUE(reader.open(dir.file("rec.pcap").c_str())) << reader.error();
            capture::Packet p;
            for (const Sent& s : sent) {  // the first round
                ASSERT_EQ(reader.next(p), capture::Reader::Next::packet);
                EXPECT_STREQ(addressText(p.datagram.source).data(), s.from.c_str());
                EXPECT_STREQ(addressText(p.datagram.destination).data(), s.to.c_str());
            }
        }
    }
}

}  // namespace
}  // namespace tallyx::test
