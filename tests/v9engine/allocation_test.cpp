// Building and sending version 9 packets, alone or in batches, takes nothing from the heap, however
// many records they carry. Its own program, because it links the counting global allocation
// functions.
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

    const sockaddr_in to = test::socketAddress(receiver.port());
    // The run's batch and sender are made before its first datagram.
    DatagramBatch batch(8);
    BatchSender batchSender(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);

    struct Case {
        const char* name;
        std::string templates;
        Outcome (Generator::*send)(int, std::FILE*);
        bool options;
    };
    const Case cases[] = {
        {"help data templates", test::kHelpDataTemplates, &Generator::sendPak_v9, false},
        {"one template of 1-byte records", "Template 300\ndata 1[1]\n", &Generator::sendPak_v9,
         false},
        {"help option templates", test::kHelpOptionTemplates, &Generator::sendOptionPak_v9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startWith(c.templates);
        g().DestAddr = to;
        g().settings.Version = 9;
        g().v9OptionTemplateSpecified = c.options ? 1 : 0;
        // The file's own buffer comes with its first write.
        ASSERT_TRUE((g().*c.send)(sock.get(), sink.get()).done());
        bool allSent = true;
        const std::size_t allocations = test::allocationsDuring([&] {
            for (int i = 0; i < 50; ++i) {
                allSent = (g().*c.send)(sock.get(), nullptr).done() && allSent;
                allSent = (g().*c.send)(sock.get(), sink.get()).done() && allSent;
            }
            for (int i = 0; i < 10; ++i) {
                std::uint32_t sent = 0;
                allSent = g().sendBatch(batch, batchSender, nullptr, 8, sent).done() && allSent;
                allSent = g().sendBatch(batch, batchSender, sink.get(), 8, sent).done() && allSent;
            }
        });
        EXPECT_TRUE(allSent);
        EXPECT_EQ(allocations, 0u);
    }
}

}  // namespace
}  // namespace tallyx::pktsynth
