// The recorder's exporters: their datafiles, counts and the open datafiles in the order used.
#include "flowrec/exporters.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "tallyx/datafile.hpp"
#include "tallyx/signals.hpp"

namespace tallyx::flowrec {
namespace {

constexpr char kDirectoryFailed[] = "%s: system() failed, %s\n";
constexpr char kFopenFailed[] = "%s: fopen() failed, %s\n";
constexpr char kFwriteFailed[] = "%s: fwrite() failed, %s\n";
constexpr char kFcloseFailed[] = "%s fclose() failed %s\n";
constexpr char kRecorded[] = "%u flows has been recorded in %s\n";

// Datafiles are written through buffers of their own, fewer writes under load; so many at most,
// beyond which further open datafiles write each record at once (as when many exporters speak in
// turn, each record is written before its exporter speaks again anyway).
constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kMostBuffers = 256;
static_assert(datafile::kLengthPrefixBytes + datafile::kMaxV9Datagram <= kBufferSize,
              "every record fits an empty buffer");

// Makes sure the datafiles' folder is there, with every missing parent, its name never passing
// through a command interpreter; 0 or the error number. A name that exists (trailing slashes
// aside), as whatever it is, is left to the opening of the datafile to judge, as is "."; an
// empty name is no folder. `st` tells what the name is now.
int makeDirectory(const std::string& directory, struct stat& st) {
    if (directory.empty()) {
        return ENOENT;
    }
    const std::size_t last = directory.find_last_not_of('/');
    const std::string name = last == std::string::npos ? "/" : directory.substr(0, last + 1);
    if (::lstat(name.c_str(), &st) == 0) {
        return 0;
    }
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (!ec && ::lstat(name.c_str(), &st) != 0) {
        st = {};
    }
    return ec.value();
}

}  // namespace

Exporters::Exporters(const char* program, std::string directory, std::int64_t count,
                     std::size_t maxOpen)
    : program_(program),
      directory_(std::move(directory)),
      count_(count),
      maxOpen_(std::max<std::size_t>(maxOpen, 1)),
      scratch_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {}

Exporters::~Exporters() = default;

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
    const std::optional<datafile::RecordPieces> r = datafile::recordPieces(datagram, recordSize);
    bool written = r.has_value();
    if (!written) {
        errno = EMSGSIZE;
    } else if (e.buffer != nullptr) {
        written = e.buffered + r->size() <= kBufferSize || flush(e);
        if (written) {
            r->copyTo(e.buffer + e.buffered);
            e.buffered += static_cast<std::uint32_t>(r->size());
        }
    } else {
        r->copyTo(scratch_.get());
        written = writeAll(e.file.get(), scratch_.get(), r->size());
    }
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
    struct stat st {};
    if (const int err = makeDirectory(directory_, st); err != 0) {
        std::fprintf(stderr, kDirectoryFailed, program_, std::strerror(err));
        return kNone;
    }
    holdFolder(st);
    const auto i = static_cast<std::uint32_t>(exporters_.size());
    exporters_.push_back({.address = address, .toRecord = count_, .file = UniqueFd()});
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
        // As fopen opens for appending, creating the file where it is missing: by its name in
        // the folder held open, which spares the walk along the folder's path, or by its path
        // where no folder is held or the one held has gone.
        constexpr int kAppend = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
        if (folder_) {
            e.file.reset(::openat(folder_.get(), addressText(e.address).data(), kAppend, 0666));
        }
        if (!e.file && (!folder_ || errno == ENOENT)) {
            e.file.reset(::open(path(i).c_str(), kAppend, 0666));
        }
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
    if (freeBuffers_.empty() && buffers_.size() < kMostBuffers) {
        buffers_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize));
        freeBuffers_.push_back(buffers_.back().get());
    }
    if (!freeBuffers_.empty()) {
        e.buffer = freeBuffers_.back();
        freeBuffers_.pop_back();
    }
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

void Exporters::holdFolder(const struct stat& st) {
    // Only a real folder (not a link to one) is held, and it is the folder named only while the
    // name stays that folder.
    if (!S_ISDIR(st.st_mode)) {
        folder_.reset();
        return;
    }
    if (folder_ && st.st_dev == folderDevice_ && st.st_ino == folderInode_) {
        return;
    }
    folder_.reset(::open(directory_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held {};
    if (!folder_ || ::fstat(folder_.get(), &held) != 0 || held.st_dev != st.st_dev ||
        held.st_ino != st.st_ino) {
        folder_.reset();
        return;
    }
    folderDevice_ = st.st_dev;
    folderInode_ = st.st_ino;
}

bool Exporters::flush(Exporter& e) {
    const bool written = writeAll(e.file.get(), e.buffer, e.buffered);
    e.buffered = 0;
    return written;
}

bool Exporters::close(std::uint32_t i) {
    Exporter& e = exporters_[i];
    if (!e.file) {
        return true;
    }
    unlink(i);
    --openCount_;
    bool closed = e.buffer == nullptr || flush(e);
    if (!closed) {
        e.closeError = errno;
    }
    if (::close(e.file.release()) != 0 && closed) {
        closed = false;
        e.closeError = errno;
    }
    if (e.buffer != nullptr) {
        freeBuffers_.push_back(e.buffer);
        e.buffer = nullptr;
    }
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
