// The recorder: options, the receive socket, the per-sender datafiles, the loop and the finish.
#include "flowrec/recorder.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tallyx/classic.hpp"
#include "tallyx/datafile.hpp"
#include "tallyx/flowtool.hpp"
#include "tallyx/unique_file.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::flowrec {
namespace {

using tallyx::UniqueFd;

// Every text the recorder writes.
constexpr char kUsage1[] = "\nUsage: %s [-p <udp port>] [-c <count>] [-d <dir>] [-s <soc buf>]\n\n";
constexpr char kUsage2[] = "  -h           : Help (this message)\n";
constexpr char kUsage3[] = "  -p <udp port>: UDP port to receive flows (default %i)\n";
constexpr char kUsage4[] = "  -c <count>   : Number of flows to record (default %i)\n";
constexpr char kUsage5[] =
    "  -d <dir>     : Directory to write datafile(s) (default %s)\n\t\t datafiles will be named "
    "according to source IP address\n";
constexpr char kUsage6[] = "  -s <soc buf> : Receive socket buffer size (default %i bytes)\n\n";
constexpr char kListening[] = "\nListening on %u\n";
// The recorder's bind message has two spaces before the error text.
constexpr char kBindFailed[] = "%s: bind() failed,  %s\n";
constexpr char kRecvfromFailed[] = "%s: recvfrom() failed, %s\n";
constexpr char kUnknownVersion[] =
    "%s: Received unknown or invalid datagram, version number = %u\n";
constexpr char kUnknownScheme[] =
    "%s: Received version 8 datagram with unknown aggregation scheme %u\n";
constexpr char kDirectoryTooLong[] = "%s: Directory name longer than %zu characters\n";
constexpr char kDirectoryFailed[] = "%s: system() failed, %s\n";
constexpr char kFopenFailed[] = "%s: fopen() failed, %s\n";
constexpr char kFwriteFailed[] = "%s: fwrite() failed, %s\n";
constexpr char kFcloseFailed[] = "%s fclose() failed %s\n";
constexpr char kRecorded[] = "%u flows has been recorded in %s\n";
constexpr char kReceivedSignal[] = "Received signal %i\n";
constexpr char kExiting[] = "exiting\n";
constexpr char kFinished[] = "Finished recording\n";

// A datafile path holds the directory, "/" and up to 15 address characters in 1023 characters.
constexpr std::size_t kMaxPath = 1023;
constexpr std::size_t kMaxDirectory = kMaxPath - 1 - (INET_ADDRSTRLEN - 1);
// Datafiles are written through a buffer larger than stdio's default: fewer writes under load.
constexpr std::size_t kFileBufferSize = 64 * 1024;

constexpr int kSignals[] = {SIGINT, SIGBUS, SIGFPE, SIGABRT, SIGTERM, SIGSEGV};

// The handler only notes the signal and wakes the loop; the loop finishes in its own time, never
// inside a write.
volatile std::sig_atomic_t gCaughtSignal = 0;
volatile std::sig_atomic_t gWakeFd = -1;

void onSignal(int sig) {
    const int saved = errno;
    if (gCaughtSignal == 0) {
        gCaughtSignal = sig;
    }
    const int fd = gWakeFd;
    if (fd >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// The pipe through which the handler wakes a waiting loop, and the handlers themselves.
class SignalWake {
  public:
    SignalWake() {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            read_ = UniqueFd(fds[0]);
            write_ = UniqueFd(fds[1]);
            gWakeFd = fds[1];
        }
        for (int sig : kSignals) {
            struct sigaction sa {};
            sa.sa_handler = onSignal;
            sigemptyset(&sa.sa_mask);
            // A fault raised by the program itself must not come back forever: its second
            // occurrence takes the default action.
            const bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE;
            sa.sa_flags = fault ? SA_RESETHAND : 0;
            sigaction(sig, &sa, nullptr);
        }
    }
    ~SignalWake() { gWakeFd = -1; }
    SignalWake(const SignalWake&) = delete;
    SignalWake& operator=(const SignalWake&) = delete;

    int readFd() const { return read_.get(); }

  private:
    UniqueFd read_, write_;
};

// One sender heard from, with its datafile.
struct SourceFile {
    in_addr_t address;  // network byte order
    std::string path;
    std::int64_t toRecord;  // wide enough that a negative count never wraps
    std::unique_ptr<char[]> ioBuffer;
    tallyx::UniqueFile file;  // declared after its buffer: closed first
};

// Creates the folder with every missing parent, one mkdir call at a time: its name never passes
// through a command interpreter. Returns 0 or the error number.
int makeDirectories(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        return 0;
    }
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            return errno;
        }
        if (slash == std::string::npos) {
            return 0;
        }
    }
}

void usage(const char* program) {
    const Settings defaults;
    std::fprintf(stderr, kUsage1, program);
    std::fputs(kUsage2, stderr);
    std::fprintf(stderr, kUsage3, int{defaults.port});
    std::fprintf(stderr, kUsage4, defaults.count);
    std::fprintf(stderr, kUsage5, defaults.directory.c_str());
    std::fprintf(stderr, kUsage6, defaults.socketBuffer);
}

// False when the options ask for the usage text.
bool parseOptions(int argc, char** argv, Settings& s) {
    opterr = 0;
    for (int opt; (opt = getopt(argc, argv, "p:c:s:d:h")) != -1;) {
        bool ok = true;
        switch (opt) {
            case 'p':
                ok = flowtool::portOption(optarg, s.port);
                break;
            case 'c':
                ok = flowtool::nonZeroOption(optarg, s.count);
                break;
            case 'd':
                s.directory = optarg;
                break;
            case 's':
                ok = flowtool::nonZeroOption(optarg, s.socketBuffer);
                break;
            default:
                ok = false;
                break;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

class Recorder {
  public:
    Recorder(const char* program, const Settings& settings, int wakeFd)
        : program_(program), settings_(settings), wakeFd_(wakeFd) {}

    int run();

  private:
    bool openSocket();
    void waitForDatagram();
    // The status to finish with, or -1 to go on.
    int take(std::span<const std::uint8_t> datagram, const sockaddr_in& from);
    // The sender's entry, made on its first datagram; nullptr after an error message.
    SourceFile* source(const sockaddr_in& from);
    int finish(int status);
    const char* error() const { return std::strerror(errno); }

    const char* program_;
    Settings settings_;
    int wakeFd_;
    UniqueFd socket_;
    std::vector<std::uint8_t> buffer_;
    std::vector<SourceFile> sources_;  // in the order first heard
    std::size_t lastSource_ = 0;
};

int Recorder::run() {
    if (settings_.directory.size() > kMaxDirectory) {
        std::fprintf(stderr, kDirectoryTooLong, program_, kMaxDirectory);
        return finish(1);
    }
    if (!openSocket()) {
        return finish(1);
    }
    buffer_.assign(flowtool::kReceiveBufferSize, 0);
    std::printf(kListening, unsigned{settings_.port});
    std::fflush(stdout);
    for (;;) {
        if (gCaughtSignal != 0) {
            const int sig = gCaughtSignal;
            std::fprintf(stderr, kReceivedSignal, sig);
            return finish(sig);
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(socket_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitForDatagram();
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, kRecvfromFailed, program_, error());
            return finish(1);
        }
        const int status = take({buffer_.data(), static_cast<std::size_t>(n)}, from);
        if (status >= 0) {
            return finish(status);
        }
    }
}

bool Recorder::openSocket() {
    socket_ = flowtool::openReceiver(program_, settings_.port, settings_.socketBuffer, kBindFailed);
    return static_cast<bool>(socket_);
}

// Returns when a datagram may be there or a signal came; the loop looks at both.
void Recorder::waitForDatagram() {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, wakeFd_ >= 0 ? 2 : 1, -1) > 0 && (fds[1].revents & POLLIN) != 0) {
        char drain[16];
        while (::read(wakeFd_, drain, sizeof drain) > 0) {
        }
    }
}

int Recorder::take(std::span<const std::uint8_t> datagram, const sockaddr_in& from) {
    const Check c = checkDatagram(datagram);
    switch (c.verdict) {
        case Check::Verdict::record:
            break;
        case Check::Verdict::countAboveLimit:
            flowtool::reportInvalidFlowCount(stderr, program_);
            return 1;
        case Check::Verdict::unknownVersion:
            std::fprintf(stderr, kUnknownVersion, program_, unsigned{c.version});
            return 1;
        case Check::Verdict::unknownScheme:
            std::fprintf(stderr, kUnknownScheme, program_, unsigned{c.scheme});
            return 1;
    }
    SourceFile* s = source(from);
    if (s == nullptr) {
        return 1;
    }
    if (s->toRecord == 0) {
        return -1;
    }
    const bool written = c.recordSize != 0
                             ? datafile::writeFixedRecord(s->file.get(), datagram, c.recordSize)
                             : datafile::writeV9Record(s->file.get(), datagram);
    if (!written) {
        std::fprintf(stderr, kFwriteFailed, program_, error());
        return 1;
    }
    if (--s->toRecord != 0) {
        return -1;
    }
    const bool allComplete = std::all_of(sources_.begin(), sources_.end(),
                                         [](const SourceFile& e) { return e.toRecord == 0; });
    return allComplete ? 0 : -1;
}

SourceFile* Recorder::source(const sockaddr_in& from) {
    const in_addr_t address = from.sin_addr.s_addr;
    if (lastSource_ < sources_.size() && sources_[lastSource_].address == address) {
        return &sources_[lastSource_];
    }
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (sources_[i].address == address) {
            lastSource_ = i;
            return &sources_[i];
        }
    }
    // A new sender: the directory is made sure of every time, for this sender too.
    if (const int err = makeDirectories(settings_.directory); err != 0) {
        std::fprintf(stderr, kDirectoryFailed, program_, std::strerror(err));
        return nullptr;
    }
    const flowtool::AddressText text = flowtool::addressText(from);
    SourceFile s{address, settings_.directory + "/" + text.data(), settings_.count, nullptr,
                 nullptr};
    s.file.reset(std::fopen(s.path.c_str(), "ab"));
    if (!s.file) {
        std::fprintf(stderr, kFopenFailed, program_, error());
        return nullptr;
    }
    s.ioBuffer = std::make_unique<char[]>(kFileBufferSize);
    std::setvbuf(s.file.get(), s.ioBuffer.get(), _IOFBF, kFileBufferSize);
    sources_.push_back(std::move(s));
    lastSource_ = sources_.size() - 1;
    return &sources_.back();
}

int Recorder::finish(int status) {
    for (SourceFile& s : sources_) {
        if (std::fclose(s.file.release()) != 0) {
            std::fprintf(stderr, kFcloseFailed, program_, error());
            std::fputs(kExiting, stderr);
            return 1;
        }
        std::fprintf(stderr, kRecorded, static_cast<unsigned>(settings_.count - s.toRecord),
                     s.path.c_str());
    }
    sources_.clear();
    buffer_ = {};
    std::fputs(status != 0 ? kExiting : kFinished, stderr);
    return status;
}

}  // namespace

Check checkDatagram(std::span<const std::uint8_t> datagram) {
    const flowtool::Received d(datagram);
    Check c;
    c.version = d.version();
    if (c.version == v9::kVersion) {
        c.verdict = Check::Verdict::record;
        return c;
    }
    if (!d.isClassic()) {
        c.verdict = Check::Verdict::unknownVersion;
        return c;
    }
    if (c.version == 8) {
        c.scheme = static_cast<std::uint8_t>(d.header(classic::Field::aggregation));
        if (d.scheme() == nullptr) {
            c.verdict = Check::Verdict::unknownScheme;
            return c;
        }
    }
    if (d.countAboveLimit()) {
        c.verdict = Check::Verdict::countAboveLimit;
        return c;
    }
    c.verdict = Check::Verdict::record;
    c.recordSize = datafile::fixedRecordSize(c.version, c.scheme);
    return c;
}

int main(int argc, char** argv) {
    SignalWake wake;
    const char* program = argc > 0 ? argv[0] : "flowrec";
    Settings settings;
    if (!parseOptions(argc, argv, settings)) {
        usage(program);
        return 1;
    }
    Recorder recorder(program, settings, wake.readFd());
    return recorder.run();
}

}  // namespace tallyx::flowrec
