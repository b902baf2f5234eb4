// The recorder: options, the recording loop and the finish.
#include "flowrec/recorder.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "flowrec/exporters.hpp"
#include "tallyx/capture/writer.hpp"
#include "tallyx/classic.hpp"
#include "tallyx/datafile.hpp"
#include "tallyx/receiver.hpp"
#include "tallyx/v9.hpp"

namespace tallyx::flowrec {
namespace {

// The recorder's own texts; those it shares with the other tools are flowtool's. The usage text's
// continuation line begins with two tabs.
constexpr char kUsage[] = R"usage(
Usage: %s [-p <udp port>] [-c <count>] [-d <dir>] [-s <soc buf>] [-w <file>]

  -h           : Help (this message)
  -p <udp port>: UDP port to receive flows (default %i)
  -c <count>   : Number of flows to record (default %i)
  -d <dir>     : Directory to write datafile(s) (default %s)
		 datafiles will be named according to source IP address
  -s <soc buf> : Receive socket buffer size (default %i bytes)
  -w <file>    : Also write the recorded flows to a capture file

)usage";
// The recorder's bind message has two spaces before the error text.
constexpr char kBindFailed[] = "%s: bind() failed,  %s\n";
constexpr char kUnknownVersion[] =
    "%s: Received unknown or invalid datagram, version number = %u\n";
constexpr char kUnknownScheme[] =
    "%s: Received version 8 datagram with unknown aggregation scheme %u\n";
constexpr char kDirectoryTooLong[] = "%s: Directory name longer than %zu characters\n";
// The capture writer's reason follows the program name.
constexpr char kCaptureFailed[] = "%s: %s\n";
constexpr char kFinished[] = "Finished recording\n";

// A datafile path holds the directory, "/" and up to 15 address characters in 1023 characters.
constexpr std::size_t kMaxPath = 1023;
constexpr std::size_t kMaxDirectory = kMaxPath - 1 - (INET_ADDRSTRLEN - 1);
// Descriptors the recorder keeps beside its datafiles: the standard streams, the socket, the
// signal catch's pipe, the capture, the arrival-stamp probe, with room to spare.
constexpr rlim_t kOwnDescriptors = 16;
// Open datafiles at most, whatever the descriptor limit allows.
constexpr std::size_t kMostOpenDatafiles = 4096;

// How many datafiles may stay open under the process's descriptor limit.
std::size_t openDatafileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kMostOpenDatafiles;
    }
    if (limit.rlim_cur <= kOwnDescriptors) {
        return 1;
    }
    return std::min<std::size_t>(limit.rlim_cur - kOwnDescriptors, kMostOpenDatafiles);
}

class Recorder {
  public:
    Recorder(const char* program, const Settings& settings, const SignalCatch* signals)
        : program_(program),
          settings_(settings),
          signals_(signals),
          exporters_(program, settings.directory, settings.count, openDatafileLimit()) {}

    int run();

  private:
    // The status to finish with, or -1 to go on.
    int take(std::span<const std::uint8_t> datagram, const flowtool::Sender& from);
    // Writes the datagram just recorded to the capture, when there is one; false after the
    // message.
    bool capture(std::span<const std::uint8_t> datagram, const flowtool::Sender& from);
    int caughtSignal() const { return signals_ != nullptr ? signals_->caught() : 0; }
    int finish(int status);

    const char* program_;
    Settings settings_;
    const SignalCatch* signals_;
    std::optional<flowtool::Receiver> receiver_;
    std::optional<capture::Writer> capture_;  // with -w
    Exporters exporters_;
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
    switch (exporters_.record(from.address, datagram, c.recordSize)) {
        case Exporters::Recorded::record:
            break;
        case Exporters::Recorded::dropped:
            return -1;
        case Exporters::Recorded::failed:
            return 1;
    }
    if (!capture(datagram, from)) {
        return 1;
    }
    return exporters_.counted() ? 0 : -1;
}

bool Recorder::capture(std::span<const std::uint8_t> datagram, const flowtool::Sender& from) {
    if (!capture_) {
        return true;
    }
    capture::ReceivedDatagram d;
    d.exporter = from.address;
    d.exporterPort = from.port;
    d.local = receiver_->local();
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

int Recorder::finish(int status) {
    // Every datafile is closed and every other one summarised, whichever fails to close.
    if (!exporters_.finish(stderr)) {
        status = 1;
    }
    // The capture is complete on disk before the last word, whatever ended the run.
    if (capture_ && !capture_->close()) {
        std::fprintf(stderr, kCaptureFailed, program_, capture_->error());
        status = 1;
    }
    capture_.reset();
    receiver_.reset();
    std::fputs(status != 0 ? flowtool::kExiting : kFinished, stderr);
    return status;
}

}  // namespace

bool parseOptions(int argc, char** argv, Settings& settings) {
    flowtool::restartOptions();
    bool ok = true;
    for (int opt; ok && (opt = ::getopt(argc, argv, "p:c:s:d:w:h")) != -1;) {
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
