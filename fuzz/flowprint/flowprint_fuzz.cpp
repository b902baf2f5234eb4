// Any datagram through flowprint's decode-and-print path, in content and acknowledgment mode: no
// content crashes it or reads outside the bytes received, and every text it prints is whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "flowprint/flowprint.hpp"

namespace {

struct Sink {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&text, &size);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Sink sink;
    // The counters run on across inputs, as they do across datagrams.
    static tallyx::flowprint::Printer content(sink.file, sink.file, "flowprint", false);
    static tallyx::flowprint::Printer ack(sink.file, sink.file, "flowprint", true);
    // A copy of exactly the received size, so that the sanitizer sees any read past the end.
    const std::vector<std::uint8_t> datagram(data, data + size);
    std::rewind(sink.file);
    tallyx::Received view(datagram);
    content.print(view, "127.0.0.1");
    ack.print(view, "127.0.0.1");
    std::fflush(sink.file);
    const long printed = std::ftell(sink.file);
    if (printed < 0 || std::memchr(sink.text, '\0', static_cast<std::size_t>(printed)) != nullptr ||
        (printed > 0 && sink.text[printed - 1] != '\n')) {
        std::abort();
    }
    return 0;
}
