// Building and sending version 9 packets takes nothing from the heap, however many records they
// carry, on the network and into the -F file. Its own program, because it links the counting
// global allocation functions.
#include <gtest/gtest.h>

#include <cstdio>

#include "engine_support.hpp"
#include "pktsynth/datagram_batch.hpp"
#include "pktsynth/outlet.hpp"
#include "tallyx/test/counting_new.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/unique_file.hpp"

namespace tallyx::pktsynth {
namespace {

TEST(Allocation, SendingPacketsAllocatesNothing) {
    test::UdpSocket receiver;
    const UniqueFd sock = test::udpSender();
    const UniqueFile sink(std::fopen("/dev/null", "wb"));
    ASSERT_NE(sink, nullptr);
    const SocketAddress to = test::loopback(receiver.port());

    struct Case {
        const char* name;
        std::string templates;
        bool options;
    };
    const Case cases[] = {
        {"help data templates", test::kHelpDataTemplates, false},
        {"one template of 1-byte records", "Template 300\ndata 1[1]\n", false},
        {"help option templates", test::kHelpOptionTemplates, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What the run makes before its first datagram.
        Settings s;
        s.Version = 9;
        s.templates = templatesOf(c.templates);
        (c.options ? s.v9OptionTemplateSpecified : s.v9TemplateSpecified) = 1;
        DatagramSource source(s);
        ASSERT_TRUE(source.start(CapturedFile().file()).done());
        DatagramBatch batch(8);
        Outlet network(sock.get(), to, 9, nullptr);
        Outlet file(sock.get(), to, 9, sink.get());
        std::uint32_t sent = 0;
        // The file's own buffer comes with its first write.
        ASSERT_TRUE(batch.fill(source, 1).done());
        ASSERT_TRUE(file.deliver(batch, sent).done());
        bool allSent = true;
        const std::size_t allocations = test::allocationsDuring([&] {
            for (int i = 0; i < 20; ++i) {
                for (Outlet* outlet : {&network, &file}) {
                    allSent = batch.fill(source, 8).done() && allSent;
                    allSent = outlet->deliver(batch, sent).done() && allSent;
                }
            }
        });
        EXPECT_TRUE(allSent);
        EXPECT_EQ(sent, 1u + 20 * 2 * 8);
        EXPECT_EQ(allocations, 0u);
    }
}

}  // namespace
}  // namespace tallyx::pktsynth
