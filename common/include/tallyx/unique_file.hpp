// A stdio stream with one owner: closed when the owner goes. A close whose result matters takes
// the stream with release() and calls fclose itself.
#pragma once

#include <cstdio>
#include <memory>

namespace tallyx {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace tallyx
