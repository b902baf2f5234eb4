// The recorder: options, the per-sender datafiles, the recording loop and the finish.
#include "flowrec/recorder.hpp"

#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "tallyx/capture/writer.hpp"
#include "tallyx/classic.hpp"
#include "tallyx/datafile.hpp"
#include "tallyx/receiver.hpp"
#include "tallyx/sequence.hpp"
#include "tallyx/unique_file.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::flowrec {
namespace {

// The recorder's own texts; those it shares with the other tools are flowtool's. The usage text's
// continuation line begins with two tabs.
constexpr char kUsage[] = R"usage(
Usage: %s [-p <udp port>] [-c <count>] [-d <dir>] [-s <soc buf>] [-w <file>] [-L]

  -h           : Help (this message)
  -p <udp port>: UDP port to receive flows (default %i)
  -c <count>   : Number of flows to record (default %i)
  -d <dir>     : Directory to write datafile(s) (default %s)
		 datafiles will be named according to source IP address
  -s <soc buf> : Receive socket buffer size (default %i bytes)
  -w <file>    : Also write the recorded flows to a capture file
  -L           : Account sequence numbers per exporter, reported at the end

)usage";
// The recorder's bind message has two spaces before the error text.
constexpr char kBindFailed[] = "%s: bind() failed,  %s\n";
constexpr char kUnknownVersion[] =
    "%s: Received unknown or invalid datagram, version number = %u\n";
constexpr char kUnknownScheme[] =
    "%s: Received version 8 datagram with unknown aggregation scheme %u\n";
constexpr char kDirectoryTooLong[] = "%s: Directory name longer than %zu characters\n";
constexpr char kDirectoryFailed[] = "%s: system() failed, %s\n";
constexpr char kFopenFailed[] = "%s: fopen() failed, %s\n";
constexpr char kFwriteFailed[] = "%s: fwrite() failed, %s\n";
constexpr char kFcloseFailed[] = "%s fclose() failed %s\n";
// The capture writer's reason follows the program name.
constexpr char kCaptureFailed[] = "%s: %s\n";
constexpr char kRecorded[] = "%u flows has been recorded in %s\n";
constexpr char kFinished[] = "Finished recording\n";

// A datafile path holds the directory, "/" and up to 15 address characters in 1023 characters.
constexpr std::size_t kMaxPath = 1023;
constexpr std::size_t kMaxDirectory = kMaxPath - 1 - (INET_ADDRSTRLEN - 1);
// Datafiles are written through a buffer larger than stdio's default: fewer writes under load.
constexpr std::size_t kFileBufferSize = 64 * 1024;

// One sender heard from, with its datafile.
struct SourceFile {
    IpAddress address;
    std::string path;
    std::int64_t toRecord;  // wide enough that a negative count never wraps
    std::unique_ptr<char[]> ioBuffer;
    UniqueFile file;  // declared after its buffer: closed first
};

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

class Recorder {
  public:
    Recorder(const char* program, const Settings& settings, const SignalCatch* signals)
        : program_(program), settings_(settings), signals_(signals) {}

    int run();

  private:
    // The status to finish with, or -1 to go on.
    int take(std::span<const std::uint8_t> datagram, const flowtool::Sender& from);
    // Writes the datagram just recorded to the capture, when there is one; false after the
    // message.
    bool capture(std::span<const std::uint8_t> datagram, const flowtool::Sender& from);
    // The sender's entry, made on its first datagram; nullptr after an error message.
    SourceFile* source(const IpAddress& from);
    int caughtSignal() const { return signals_ != nullptr ? signals_->caught() : 0; }
    int finish(int status);
    const char* error() const { return std::strerror(errno); }

    const char* program_;
    Settings settings_;
    const SignalCatch* signals_;
    std::optional<flowtool::Receiver> receiver_;
    std::optional<capture::Writer> capture_;  // with -w
    std::vector<SourceFile> sources_;         // in the order first heard
    std::size_t lastSource_ = 0;
    sequence::Ledger ledger_;  // with -L: the datagrams recorded
};

int Recorder::run() {
    if (settings_.directory.size() > kMaxDirectory) {
        std::fprintf(stderr, kDirectoryTooLong, program_, kMaxDirectory);
        return finish(1);
    }
    // A capture needs each datagram's arrival time and the address it was sent to.
    const bool capturing = !settings_.captureFile.empty();
    receiver_ = flowtool::Receiver::open(program_, {.port = settings_.port,
                                                    .socketBuffer = settings_.socketBuffer,
                                                    .bindFailed = kBindFailed,
                                                    .arrivalTimes = capturing,
                                                    .localAddresses = capturing});
    if (!receiver_) {
        return finish(1);
    }
    if (capturing && !capture_.emplace().open(settings_.captureFile.c_str())) {
        std::fprintf(stderr, kCaptureFailed, program_, capture_->error());
        capture_.reset();
        return finish(1);
    }
    std::printf(flowtool::kListening, unsigned{settings_.port});
    std::fflush(stdout);
    // The handler only notes the signal and wakes the receive; the finish comes here, never
    // inside a write.
    const flowtool::ReceiveWait wait{.wakeFd = signals_ != nullptr ? signals_->wakeFd() : -1};
    for (;;) {
        if (const int sig = caughtSignal(); sig != 0) {
            std::fprintf(stderr, flowtool::kReceivedSignal, sig);
            return finish(sig);
        }
        switch (receiver_->next(wait)) {
            case flowtool::Receiver::Outcome::datagram:
                break;
            case flowtool::Receiver::Outcome::woken:
                continue;
            case flowtool::Receiver::Outcome::failed:
                return finish(1);
        }
        if (const int status = take(receiver_->datagram(), receiver_->sender()); status >= 0) {
            return finish(status);
        }
    }
}

int Recorder::take(std::span<const std::uint8_t> datagram, const flowtool::Sender& from) {
    const Check c = checkDatagram(Received(datagram));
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
    SourceFile* s = source(from.address);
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
    if (!capture(datagram, from)) {
        return 1;
    }
    if (settings_.sequence) {
        ledger_.account(from.address, datagram);
    }
    if (--s->toRecord != 0) {
        return -1;
    }
    const bool allComplete = std::all_of(sources_.begin(), sources_.end(),
                                         [](const SourceFile& e) { return e.toRecord == 0; });
    return allComplete ? 0 : -1;
}

bool Recorder::capture(std::span<const std::uint8_t> datagram, const flowtool::Sender& from) {
    if (!capture_) {
        return true;
    }
    capture::ReceivedDatagram d;
    std::copy_n(from.address.bytes.begin(), d.exporter.size(), d.exporter.begin());
    d.exporterPort = from.port;
    std::copy_n(receiver_->local().bytes.begin(), d.local.size(), d.local.begin());
    d.localPort = settings_.port;
    const timespec& t = receiver_->arrival();
    d.arrivalNs = std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
    d.payload = datagram;
    if (!capture_->write(d)) {
        std::fprintf(stderr, kCaptureFailed, program_, capture_->error());
        // Closed at once: its failure is told, and the finish has nothing more to say about it.
        capture_.reset();
        return false;
    }
    return true;
}

SourceFile* Recorder::source(const IpAddress& address) {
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
    if (const int err = makeDirectory(settings_.directory); err != 0) {
        std::fprintf(stderr, kDirectoryFailed, program_, std::strerror(err));
        return nullptr;
    }
    const IpAddressText text = addressText(address);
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
    // Every datafile is closed and every other one summarised, whichever fails to close.
    for (SourceFile& s : sources_) {
        if (std::fclose(s.file.release()) != 0) {
            std::fprintf(stderr, kFcloseFailed, program_, error());
            status = 1;
            continue;
        }
        std::fprintf(stderr, kRecorded, static_cast<unsigned>(settings_.count - s.toRecord),
                     s.path.c_str());
    }
    sources_.clear();
    // The capture is complete on disk before the last word, whatever ended the run.
    if (capture_ && !capture_->close()) {
        std::fprintf(stderr, kCaptureFailed, program_, capture_->error());
        status = 1;
    }
    capture_.reset();
    receiver_.reset();
    if (settings_.sequence) {
        sequence::writeReport(stderr, ledger_);
    }
    std::fputs(status != 0 ? flowtool::kExiting : kFinished, stderr);
    return status;
}

}  // namespace

bool parseOptions(int argc, char** argv, Settings& settings) {
    flowtool::restartOptions();
    bool ok = true;
    for (int opt; ok && (opt = ::getopt(argc, argv, "p:c:s:d:w:hL")) != -1;) {
        switch (opt) {
            case 'p':
                ok = flowtool::portOption(optarg, settings.port);
                break;
            case 'c':
                ok = flowtool::nonZeroOption(optarg, settings.count);
                break;
            case 'd':
                settings.directory = optarg;
                break;
            case 'w':
                settings.captureFile = optarg;
                break;
            case 'L':
                settings.sequence = true;
                break;
            case 's':
                ok = flowtool::nonZeroOption(optarg, settings.socketBuffer);
                break;
            default:
                ok = false;
        }
    }
    return ok;
}

void printUsage(std::FILE* err, const char* program) {
    const Settings defaults;
    std::fprintf(err, kUsage, program, int{defaults.port}, defaults.count,
                 defaults.directory.c_str(), defaults.socketBuffer);
}

Check checkDatagram(const Received& d) {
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

int run(const Settings& settings, const flowtool::ToolContext& context) {
    Recorder recorder(context.program, settings, context.signals);
    return recorder.run();
}

}  // namespace tallyx::flowrec
