// Building and sending version 9 packets takes nothing from the heap, however many records they
// carry. Its own program, because it links the counting global allocation functions.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "engine_support.hpp"
#include "pktsynth/run_state.hpp"
#include "pktsynth/v9/engine.hpp"
#include "tallyx/test/counting_new.hpp"
#include "tallyx/test/net.hpp"

namespace v9test {
namespace {

using Allocation = EngineTest;

TEST_F(Allocation, SendingPacketsAllocatesNothing) {
    tallyx::test::UdpSocket receiver;
    DestAddr = tallyx::test::socketAddress(receiver.port());
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    std::FILE* sink = std::fopen("/dev/null", "wb");
    ASSERT_NE(sink, nullptr);

    struct Case {
        const char* name;
        std::string templates;
        void (*send)(int, std::FILE*);
    };
    const Case cases[] = {
        {"help data templates", kHelpDataTemplates, sendPak_v9},
        {"one template of 1-byte records", "Template 300\ndata 1[1]\n", sendPak_v9},
        {"help option templates", kHelpOptionTemplates, sendOptionPak_v9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startWith(c.templates);
        c.send(sock, sink);  // the file's own buffer comes with its first write
        const std::size_t allocations = tallyx::test::allocationsDuring([&] {
            for (int i = 0; i < 50; ++i) {
                c.send(sock, nullptr);
                c.send(sock, sink);
            }
        });
        EXPECT_EQ(allocations, 0u);
    }
    std::fclose(sink);
    close(sock);
}

}  // namespace
}  // namespace v9test
