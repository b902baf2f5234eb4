// The recorder's exporters: their datafiles, counts and the open datafiles in the order used.
#include "flowrec/exporters.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tallyx/datafile.hpp"

namespace tallyx::flowrec {
namespace {

constexpr char kDirectoryFailed[] = "%s: system() failed, %s\n";
constexpr char kFopenFailed[] = "%s: fopen() failed, %s\n";
constexpr char kFwriteFailed[] = "%s: fwrite() failed, %s\n";
constexpr char kFcloseFailed[] = "%s fclose() failed %s\n";
constexpr char kRecorded[] = "%u flows has been recorded in %s\n";

// Datafiles are written through buffers larger than stdio's default, fewer writes under load: 64
// KiB each while few are open, less when many are, so that all of them together stay within
// this.
constexpr std::size_t kBufferBudget = 16 * 1024 * 1024;
constexpr std::size_t kLargestBuffer = 64 * 1024;
constexpr std::size_t kSmallestBuffer = 4 * 1024;

// Makes sure the datafiles' folder is there, with every missing parent, its name never passing
// through a command interpreter; 0 or the error number. A name that exists (trailing slashes
// aside), as whatever it is, is left to the opening of the datafile to judge, as is "."; an
// empty name is no folder.
int makeDirectory(const std::string& directory) {
    if (directory.empty()) {
        return ENOENT;
    }
    const std::size_t last = directory.find_last_not_of('/');
    const std::string name = last == std::string::npos ? "/" : directory.substr(0, last + 1);
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) {
        return 0;
    }
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    return ec.value();
}

}  // namespace

Exporters::Exporters(const char* program, std::string directory, std::int64_t count,
                     std::size_t maxOpen)
    : program_(program),
      directory_(std::move(directory)),
      count_(count),
      maxOpen_(std::max<std::size_t>(maxOpen, 1)),
      bufferSize_(std::clamp(kBufferBudget / maxOpen_, kSmallestBuffer, kLargestBuffer)) {}

Exporters::~Exporters() {
    // The streams go before the buffers they write through.
    for (Exporter& e : exporters_) {
        e.file.reset();
    }
}

Exporters::Recorded Exporters::record(const IpAddress& exporter,
                                      std::span<const std::uint8_t> datagram,
                                      std::size_t recordSize) {
    std::uint32_t i = find(exporter);
    if (i == kNone && (i = add(exporter)) == kNone) {
        return Recorded::failed;
    }
    last_ = i;
    Exporter& e = exporters_[i];
    if (e.toRecord == 0) {
        return Recorded::dropped;
    }
    if (!open(i)) {
        return Recorded::failed;
    }
    const bool written = recordSize != 0
                             ? datafile::writeFixedRecord(e.file.get(), datagram, recordSize)
                             : datafile::writeV9Record(e.file.get(), datagram);
    if (!written) {
        std::fprintf(stderr, kFwriteFailed, program_, std::strerror(errno));
        return Recorded::failed;
    }
    return Recorded::record;
}

bool Exporters::counted() {
    Exporter& e = exporters_[last_];
    if (--e.toRecord == 0) {
        --incomplete_;
        // Nothing more goes into it in this run; a close that fails is told at the finish.
        close(last_);
    }
    return incomplete_ == 0;
}

std::uint32_t Exporters::find(const IpAddress& address) const {
    if (last_ != kNone && exporters_[last_].address == address) {
        return last_;
    }
    const auto found = index_.find(address);
    return found != index_.end() ? found->second : kNone;
}

std::uint32_t Exporters::add(const IpAddress& address) {
    // The folder is made sure of for every new exporter.
    if (const int err = makeDirectory(directory_); err != 0) {
        std::fprintf(stderr, kDirectoryFailed, program_, std::strerror(err));
        return kNone;
    }
    const auto i = static_cast<std::uint32_t>(exporters_.size());
    exporters_.push_back({.address = address, .toRecord = count_, .file = nullptr});
    // An exporter whose datafile cannot be opened was never recorded.
    if (!open(i)) {
        exporters_.pop_back();
        return kNone;
    }
    index_.emplace(address, i);
    ++incomplete_;
    return i;
}

bool Exporters::open(std::uint32_t i) {
    Exporter& e = exporters_[i];
    if (e.file) {
        // The most recently used goes to the newer end.
        if (newest_ != i) {
            unlink(i);
            e.older = newest_;
            exporters_[newest_].newer = i;
            newest_ = i;
        }
        return true;
    }
    for (;;) {
        // Room first: the least recently used datafile is closed. A close that fails ends the
        // run (records would follow a gap), told at the finish in that datafile's place.
        if (openCount_ == maxOpen_ && !close(oldest_)) {
            return false;
        }
        e.file.reset(std::fopen(path(i).c_str(), "ab"));
        if (e.file) {
            break;
        }
        // Descriptors the limit did not leave after all: the open datafiles give theirs up.
        if ((errno != EMFILE && errno != ENFILE) || openCount_ == 0) {
            std::fprintf(stderr, kFopenFailed, program_, std::strerror(errno));
            return false;
        }
        if (!close(oldest_)) {
            return false;
        }
    }
    if (freeBuffers_.empty()) {
        buffers_.push_back(std::make_unique_for_overwrite<char[]>(bufferSize_));
        freeBuffers_.push_back(buffers_.back().get());
    }
    e.buffer = freeBuffers_.back();
    freeBuffers_.pop_back();
    std::setvbuf(e.file.get(), e.buffer, _IOFBF, bufferSize_);
    e.older = newest_;
    e.newer = kNone;
    if (newest_ != kNone) {
        exporters_[newest_].newer = i;
    } else {
        oldest_ = i;
    }
    newest_ = i;
    ++openCount_;
    return true;
}

bool Exporters::close(std::uint32_t i) {
    Exporter& e = exporters_[i];
    if (!e.file) {
        return true;
    }
    unlink(i);
    --openCount_;
    const bool closed = std::fclose(e.file.release()) == 0;
    if (!closed && e.closeError == 0) {
        e.closeError = errno;
    }
    freeBuffers_.push_back(e.buffer);
    e.buffer = nullptr;
    return closed;
}

void Exporters::unlink(std::uint32_t i) {
    Exporter& e = exporters_[i];
    (e.older != kNone ? exporters_[e.older].newer : oldest_) = e.newer;
    (e.newer != kNone ? exporters_[e.newer].older : newest_) = e.older;
    e.older = e.newer = kNone;
}

const std::string& Exporters::path(std::uint32_t i) {
    const IpAddressText text = addressText(exporters_[i].address);
    path_.assign(directory_).append("/").append(text.data());
    return path_;
}

bool Exporters::finish(std::FILE* err) {
    bool ok = true;
    for (std::uint32_t i = 0; i < exporters_.size(); ++i) {
        close(i);
        const Exporter& e = exporters_[i];
        if (e.closeError != 0) {
            std::fprintf(err, kFcloseFailed, program_, std::strerror(e.closeError));
            ok = false;
            continue;
        }
        std::fprintf(err, kRecorded, static_cast<unsigned>(count_ - e.toRecord), path(i).c_str());
    }
    exporters_.clear();
    index_.clear();
    last_ = oldest_ = newest_ = kNone;
    openCount_ = 0;
    incomplete_ = 0;
    return ok;
}

}  // namespace tallyx::flowrec
