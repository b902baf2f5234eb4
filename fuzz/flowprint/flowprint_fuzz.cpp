// Any datagram through flowprint's decode-and-print path, in content and acknowledgment mode, as
// text and as JSON lines: no content crashes it or reads outside the bytes received, every text
// it prints is whole, and every JSON line is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "flowprint/flowprint.hpp"
#include "tallyx/test/json.hpp"

namespace {

struct Sink {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&text, &size);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Sink sink;
    static Sink jsonSink;
    // The counters and the version 9 templates run on across inputs, as they do across datagrams.
    static tallyx::flowprint::Printer content(sink.file, sink.file, "flowprint", false);
    static tallyx::flowprint::Printer ack(sink.file, sink.file, "flowprint", true);
    static tallyx::flowprint::Printer jsonContent(jsonSink.file, sink.file, "flowprint", false,
                                                  true);
    static tallyx::flowprint::Printer jsonAck(jsonSink.file, sink.file, "flowprint", true, true);
    static const tallyx::flowprint::Origin origin{*tallyx::IpAddress::parse("127.0.0.1"), 40000,
                                                  1'700'000'000'000'000'000};
    // A copy of exactly the received size, so that the sanitizer sees any read past the end.
    const std::vector<std::uint8_t> datagram(data, data + size);
    std::rewind(sink.file);
    std::rewind(jsonSink.file);
    tallyx::Received view(datagram);
    content.print(view, origin);
    ack.print(view, origin);
    jsonContent.print(view, origin);
    jsonAck.print(view, origin);
    std::fflush(sink.file);
    const long printed = std::ftell(sink.file);
    if (printed < 0 || std::memchr(sink.text, '\0', static_cast<std::size_t>(printed)) != nullptr ||
        (printed > 0 && sink.text[printed - 1] != '\n')) {
        std::abort();
    }
    std::fflush(jsonSink.file);
    const long json = std::ftell(jsonSink.file);
    try {
        tallyx::test::parseJsonLines(
            std::string_view(jsonSink.text, static_cast<std::size_t>(json)));
    } catch (const std::exception&) {
        std::abort();
    }
    return 0;
}
