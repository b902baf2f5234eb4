// Building and sending version 9 packets takes nothing from the heap, however many records they
// carry. Its own program, because it links the counting global allocation functions.
#include <gtest/gtest.h>

#include <cstdio>

#include "engine_support.hpp"
#include "tallyx/test/counting_new.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/unique_file.hpp"

namespace tallyx::pktsynth {
namespace {

using Allocation = EngineTest;

TEST_F(Allocation, SendingPacketsAllocatesNothing) {
    test::UdpSocket receiver;
    const UniqueFd sock = test::udpSender();
    const UniqueFile sink(std::fopen("/dev/null", "wb"));
    ASSERT_NE(sink, nullptr);

    struct Case {
        const char* name;
        std::string templates;
        Outcome (Generator::*send)(int, std::FILE*);
    };
    const Case cases[] = {
        {"help data templates", test::kHelpDataTemplates, &Generator::sendPak_v9},
        {"one template of 1-byte records", "Template 300\ndata 1[1]\n", &Generator::sendPak_v9},
        {"help option templates", test::kHelpOptionTemplates, &Generator::sendOptionPak_v9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startWith(c.templates);
        g().DestAddr = test::socketAddress(receiver.port());
        // The file's own buffer comes with its first write.
        ASSERT_TRUE((g().*c.send)(sock.get(), sink.get()).done());
        bool allSent = true;
        const std::size_t allocations = test::allocationsDuring([&] {
            for (int i = 0; i < 50; ++i) {
                allSent = (g().*c.send)(sock.get(), nullptr).done() && allSent;
                allSent = (g().*c.send)(sock.get(), sink.get()).done() && allSent;
            }
        });
        EXPECT_TRUE(allSent);
        EXPECT_EQ(allocations, 0u);
    }
}

}  // namespace
}  // namespace tallyx::pktsynth
