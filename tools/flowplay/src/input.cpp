// Telling a capture from a datafile by its first bytes, on any stream.
#include "flowplay/input.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tallyx::flowplay {
namespace {

// A stream's first bytes, read ahead, then the rest of it.
struct ReadAhead {
    std::array<std::uint8_t, capture::kKindBytes> head{};
    std::size_t size = 0;
    std::size_t given = 0;
    UniqueFile rest;
};

extern "C" ssize_t readAhead(void* cookie, char* into, std::size_t n) {
    auto* r = static_cast<ReadAhead*>(cookie);
    std::size_t done = std::min(n, r->size - r->given);
    std::memcpy(into, r->head.data() + r->given, done);
    r->given += done;
    if (done < n) {
        done += std::fread(into + done, 1, n - done, r->rest.get());
        if (done == 0 && std::ferror(r->rest.get()) != 0) {
            return -1;  // with fread's errno
        }
    }
    return static_cast<ssize_t>(done);
}

extern "C" int closeReadAhead(void* cookie) {
    std::unique_ptr<ReadAhead> r(static_cast<ReadAhead*>(cookie));
    return std::fclose(r->rest.release());
}

}  // namespace

Input identify(UniqueFile file) {
    std::FILE* f = file.get();
    const int first = std::fgetc(f);
    if (first == EOF) {
        // Empty or unreadable: the datafile reader finds out which, with its own messages.
        std::clearerr(f);
        return {capture::FileKind::datafile, std::move(file)};
    }
    if (first == 0) {
        std::ungetc(first, f);
        return {capture::FileKind::datafile, std::move(file)};
    }
    auto ahead = std::make_unique<ReadAhead>();
    ahead->head[0] = static_cast<std::uint8_t>(first);
    ahead->size = 1 + std::fread(ahead->head.data() + 1, 1, ahead->head.size() - 1, f);
    std::clearerr(f);
    const capture::FileKind kind = capture::fileKind(std::span(ahead->head).first(ahead->size));
    ahead->rest = std::move(file);
    UniqueFile again(fopencookie(
        ahead.get(), "rb",
        cookie_io_functions_t{
            .read = readAhead, .write = nullptr, .seek = nullptr, .close = closeReadAhead}));
    if (again) {
        static_cast<void>(ahead.release());  // the stream owns it from now on
    }
    return {kind, std::move(again)};
}

}  // namespace tallyx::flowplay
