// The player: options, the send socket, loading the datafile or streaming the capture, the paced
// sending and the end.
#include "flowplay/player.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

#include "flowplay/input.hpp"
#include "flowplay/outbox.hpp"
#include "flowplay/pacing.hpp"
#include "flowplay/replay.hpp"
#include "tallyx/bytes.hpp"
#include "tallyx/unique_file.hpp"

namespace tallyx::flowplay {
namespace {

using datafile::ReadStatus;

// The player's own texts; those it shares with the other tools are flowtool's. The usage text's
// second line begins with two tabs.
constexpr char kUsage[] = R"usage(
Usage: %s [-f <datafile>] [-d <IP address>] [-p <udp port>]
		    [-i <delay>][-b <burst>] [-s <soc buf>] [-t <flows>]
[-v <version>] [-x <factor>] [-F <filter>]

  -h             : Help (this message)
  -f <datafile>  : Datafile to playback
  -d <IP address>: Destination IP address
  -p <udp port>  : Destination UDP port (default %i)
  -i <delay>     : Inter burst delay of datagrams (default %i msec)
  -b <burst>     : Number of flows to sent in each burst (default %i)
  -t <flows>     : Number of flows to playback (default is max possible)
  -s <soc buf>   : Send socket buffer size (default %i bytes)

  -v <version>   : Required for V9 version. The format
                   of the file recorded for V9 TZX is
                   different than other versions.
  -x <factor>    : Play a pcap or pcapng capture given with -f
                   at its own timing, <factor> times as fast
  -F <filter>    : Play only the packets of a capture that
                   match this capture filter
)usage";
constexpr char kInvalidDestination[] = "%s: Invalid destination IP address %s\n";
constexpr char kDatafileNameTooLong[] = "%s: Datafile name longer than %zu characters\n";
constexpr char kReading[] = "\nReading datafile %s\n";
constexpr char kFopenFailed[] = "%s: fopen() failed, %s\n";
constexpr char kFreadFailed[] = "%s: fread() failed, %s\n";
constexpr char kEndOfFile[] = "end of file";
constexpr char kUnknownVersion[] = "%s: Read datagram with unknown or invalid version number\n";
constexpr char kUnknownScheme[] =
    "%s: Read version 8 datagram with unknown aggregation scheme %u\n";
constexpr char kBadLength[] = "%s: Invalid version 9 record length %u\n";
constexpr char kMaximum[] = "\nMaximum number of flows can be sent at one time is %i\n";
constexpr char kSending[] = "\nSending version %u data\n";
constexpr char kErrno[] = "%d\n";
constexpr char kSendtoFailed[] = "%s: sendto() failed, %s\n";
constexpr char kFcloseFailed[] = "%s: fclose() failed, %s\n";
constexpr char kCloseFailed[] = "%s: close() failed, %s\n";
constexpr char kFinal[] = "started at: %s, ended at: %s, %d flows sent.\n";
// A capture's texts.
constexpr char kReadingCapture[] = "\nReading capture %s\n";
constexpr char kCaptureOnly[] = "%s: -x and -F apply to a capture, not to a datafile\n";
constexpr char kPcapOpenFailed[] = "%s: pcap_fopen_offline() failed, %s\n";
constexpr char kPcapFilterFailed[] = "%s: pcap_compile() failed, %s\n";
constexpr char kPcapReadFailed[] = "%s: pcap_next_ex() failed, %s\n";
constexpr char kSendingCapture[] = "\nSending captured data\n";
constexpr char kSendingCaptureTimed[] = "\nSending captured data at %g times its speed\n";
constexpr char kCaptureFinal[] =
    "started at: %s, ended at: %s, %llu flows sent, %llu packets skipped.\n";
constexpr char kCaptureSkipped[] =
    "skipped: %llu cut by the snap length, %llu IP fragments, %llu not UDP, %llu not export "
    "datagrams, %llu with bad headers, %llu of an unknown link type.\n";

constexpr std::size_t kMaxDatafileName = 1023;

// "%H:%M::%S" in local time, as the run's start and end are shown.
std::array<char, 16> timeText() {
    std::array<char, 16> text{};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(text.data(), text.size(), "%H:%M::%S", &local);
    return text;
}

// A factor: a whole text that strtod reads as a finite number above 0.
bool factorOption(const char* text, double& factor) {
    char* end = nullptr;
    factor = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(factor) && factor > 0;
}

unsigned long long ull(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

class Player {
  public:
    Player(const char* program, const Settings& settings)
        : program_(program), settings_(settings) {}

    int run();

  private:
    // The datafile path, the player's first; returns the exit status.
    int playDatafile();
    // A capture streamed from the file; returns the exit status.
    int playCapture(UniqueFile file);
    // False after a fatal message.
    bool loadDatafile();
    // Sends the burst's records a batch at a time; false after the message of the first failed
    // send.
    bool sendBurst(std::span<const Record> burst);
    // Hands the outbox's datagrams over; false after the message of the send that failed.
    bool flush(std::uint16_t version);
    // The message of the send that failed: version 5 shows the error number first.
    void reportSendFailure(std::uint16_t version);
    // Closes the socket; false after the message.
    bool closeSocket();
    const char* error() const { return std::strerror(errno); }

    const char* program_;
    Settings settings_;
    sockaddr_in destination_{};
    UniqueFd socket_;
    std::optional<Outbox> outbox_;
    UniqueFile file_;
    Loaded loaded_;
};

int Player::run() {
    if (settings_.datafile.size() > kMaxDatafileName) {
        std::fprintf(stderr, kDatafileNameTooLong, program_, kMaxDatafileName);
        return 1;
    }
    destination_.sin_family = AF_INET;
    destination_.sin_port = htons(settings_.port);
    if (::inet_pton(AF_INET, settings_.destination.c_str(), &destination_.sin_addr) != 1) {
        std::fprintf(stderr, kInvalidDestination, program_, settings_.destination.c_str());
        return 1;
    }
    socket_ = flowtool::openUdpSocket(
        program_, {.port = 0, .bufferOption = SO_SNDBUF, .bufferSize = settings_.sendBuffer});
    if (!socket_) {
        return 1;
    }
    // The name is shown as a datafile's until the file tells what it holds.
    UniqueFile opened(std::fopen(settings_.datafile.c_str(), "rb"));
    Input input;
    if (opened) {
        input = identify(std::move(opened));
    }
    if (!input.file) {
        const int err = errno;
        std::printf(kReading, settings_.datafile.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, kFopenFailed, program_, std::strerror(err));
        return 1;
    }
    if (input.kind != capture::FileKind::datafile) {
        return playCapture(std::move(input.file));
    }
    file_ = std::move(input.file);
    return playDatafile();
}

int Player::playDatafile() {
    std::printf(kReading, settings_.datafile.c_str());
    std::fflush(stdout);
    if (settings_.factor > 0 || settings_.filter) {
        std::fprintf(stderr, kCaptureOnly, program_);
        printUsage(stderr, program_);
        return 1;
    }
    if (!loadDatafile()) {
        return 1;
    }
    const std::vector<Record>& records = loaded_.records;
    if (records.size() == kMaxRecords) {
        std::printf(kMaximum, kMaxRecords);
    }
    outbox_.emplace(socket_.get(), destination_, Outbox::batchFor(settings_.burst));
    const auto started = timeText();
    std::printf(kSending, unsigned{loaded_.version});
    std::fflush(stdout);
    if (!sendInBursts(
            records, settings_.burst, [this](std::span<const Record> b) { return sendBurst(b); },
            [this] { pauseFor(settings_.delay); })) {
        return 1;
    }
    const auto ended = timeText();
    if (std::fclose(file_.release()) != 0) {
        std::fprintf(stderr, kFcloseFailed, program_, error());
        return 1;
    }
    if (!closeSocket()) {
        return 1;
    }
    const int count = static_cast<int>(records.size());
    loaded_.records = {};
    std::printf(kFinal, started.data(), ended.data(), count);
    return 0;
}

int Player::playCapture(UniqueFile file) {
    std::printf(kReadingCapture, settings_.datafile.c_str());
    std::fflush(stdout);
    capture::Reader reader;
    if (!reader.open(std::move(file))) {
        std::fprintf(stderr, kPcapOpenFailed, program_, reader.error());
        return 1;
    }
    if (settings_.filter && !reader.setFilter(settings_.filter->c_str())) {
        std::fprintf(stderr, kPcapFilterFailed, program_, reader.error());
        return 1;
    }
    const bool timed = settings_.factor > 0;
    outbox_.emplace(socket_.get(), destination_,
                    timed ? Outbox::kMaxBatch : Outbox::batchFor(settings_.burst));
    const auto started = timeText();
    if (timed) {
        std::printf(kSendingCaptureTimed, settings_.factor);
    } else {
        std::printf(kSendingCapture);
    }
    std::fflush(stdout);
    const ReplayEnd end =
        replay(reader, *outbox_,
               {.burst = settings_.burst, .delayMs = settings_.delay, .factor = settings_.factor},
               captureLimit(settings_.flows));
    if (end == ReplayEnd::sendFailed) {
        const std::span<const std::uint8_t> refused = outbox_->refused();
        reportSendFailure(refused.size() >= 2 ? be16(refused.data()) : 0);
        return 1;
    }
    if (end == ReplayEnd::readFailed) {
        // A capture cut short plays what came before the cut, as a datafile does.
        std::fprintf(stderr, kPcapReadFailed, program_, reader.error());
    }
    const auto ended = timeText();
    if (!closeSocket()) {
        return 1;
    }
    using capture::Verdict;
    const auto count = [&reader](Verdict v) { return ull(reader.count(v)); };
    const unsigned long long skipped = count(Verdict::snapCut) + count(Verdict::fragment) +
                                       count(Verdict::notUdp) + count(Verdict::notExport) +
                                       count(Verdict::badHeader) + count(Verdict::linkType);
    std::printf(kCaptureFinal, started.data(), ended.data(), ull(outbox_->sent()), skipped);
    std::printf(kCaptureSkipped, count(Verdict::snapCut), count(Verdict::fragment),
                count(Verdict::notUdp), count(Verdict::notExport), count(Verdict::badHeader),
                count(Verdict::linkType));
    return 0;
}

bool Player::closeSocket() {
    if (::close(socket_.release()) != 0) {
        std::fprintf(stderr, kCloseFailed, program_, error());
        return false;
    }
    return true;
}

bool Player::sendBurst(std::span<const Record> burst) {
    // Each batch is gathered into the outbox's own buffer first: the kernel copies a batch from
    // one warm buffer far faster than from the loaded records spread over the heap (about four
    // times the datagrams per second in the player's benchmark).
    for (const Record& datagram : burst) {
        outbox_->copy(datagram);
        if (outbox_->full() && !flush(loaded_.version)) {
            return false;
        }
    }
    return outbox_->empty() || flush(loaded_.version);
}

bool Player::flush(std::uint16_t version) {
    if (outbox_->flush()) {
        return true;
    }
    reportSendFailure(version);
    return false;
}

void Player::reportSendFailure(std::uint16_t version) {
    if (version == 5) {
        std::fprintf(stderr, kErrno, outbox_->error());
    }
    std::fprintf(stderr, kSendtoFailed, program_, std::strerror(outbox_->error()));
}

bool Player::loadDatafile() {
    loaded_ = load(file_.get(), settings_.versionHint == 9, settings_.limit);
    switch (loaded_.outcome) {
        case Loaded::Outcome::ok:
            break;
        case Loaded::Outcome::readFailed:
            std::fprintf(stderr, kFreadFailed, program_,
                         loaded_.readErrno != 0 ? std::strerror(loaded_.readErrno) : kEndOfFile);
            return false;
        case Loaded::Outcome::unknownVersion:
            std::fprintf(stderr, kUnknownVersion, program_);
            printUsage(stderr, program_);
            return false;
        case Loaded::Outcome::unknownScheme:
            std::fprintf(stderr, kUnknownScheme, program_, unsigned{loaded_.scheme});
            printUsage(stderr, program_);
            return false;
        case Loaded::Outcome::badLength:
            std::fprintf(stderr, kBadLength, program_, loaded_.badLength);
            printUsage(stderr, program_);
            return false;
    }
    // Loading that a failure stopped early plays what came before it.
    if (loaded_.stoppedBy == ReadStatus::readError) {
        std::fprintf(stderr, kFreadFailed, program_, std::strerror(loaded_.readErrno));
    } else if (loaded_.stoppedBy == ReadStatus::badLength) {
        std::fprintf(stderr, kBadLength, program_, loaded_.badLength);
    }
    return true;
}

}  // namespace

bool parseOptions(int argc, char** argv, Settings& settings) {
    flowtool::restartOptions();
    bool ok = true;
    for (int opt; ok && (opt = ::getopt(argc, argv, "d:p:f:i:b:t:s:v:x:F:h")) != -1;) {
        switch (opt) {
            case 'd':
                settings.destination = optarg;
                break;
            case 'f':
                settings.datafile = optarg;
                break;
            case 'p':
                ok = flowtool::portOption(optarg, settings.port);
                break;
            case 'i':
                ok = flowtool::nonZeroOption(optarg, settings.delay);
                break;
            case 'b':
                ok = flowtool::nonZeroOption(optarg, settings.burst);
                break;
            case 't':
                ok = flowtool::nonZeroOption(optarg, settings.limit);
                settings.flows = settings.limit;
                break;
            case 's':
                ok = flowtool::nonZeroOption(optarg, settings.sendBuffer);
                break;
            case 'v':
                ok = flowtool::nonZeroOption(optarg, settings.versionHint);
                break;
            case 'x':
                ok = factorOption(optarg, settings.factor);
                break;
            case 'F':
                settings.filter = optarg;
                break;
            default:
                ok = false;
        }
    }
    if (!ok) {
        return false;
    }
    settings.limit = std::min(settings.limit, kMaxRecords);
    return !settings.destination.empty() && !settings.datafile.empty();
}

void printUsage(std::FILE* err, const char* program) {
    const Settings defaults;
    std::fprintf(err, kUsage, program, int{defaults.port}, defaults.delay, defaults.burst,
                 defaults.sendBuffer);
}

std::uint64_t captureLimit(int flows) {
    if (flows == 0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return flows > 0 ? static_cast<std::uint64_t>(flows) : 1;
}

Loaded load(std::FILE* file, bool version9, int limit) {
    Loaded out;
    datafile::Reader reader(file, version9);
    Record record;
    ReadStatus s = reader.next(record);
    out.version = reader.version();
    out.scheme = reader.scheme();
    switch (s) {
        case ReadStatus::record:
        case ReadStatus::cut:
            break;
        case ReadStatus::end:
        case ReadStatus::shortHead:
        case ReadStatus::readError:
            out.outcome = Loaded::Outcome::readFailed;
            out.readErrno = s == ReadStatus::readError ? errno : 0;
            return out;
        case ReadStatus::unknownVersion:
            out.outcome = Loaded::Outcome::unknownVersion;
            return out;
        case ReadStatus::unknownScheme:
            out.outcome = Loaded::Outcome::unknownScheme;
            return out;
        case ReadStatus::badLength:
            out.outcome = Loaded::Outcome::badLength;
            out.badLength = reader.lastLength();
            return out;
    }
    out.outcome = Loaded::Outcome::ok;
    const std::size_t most = limit > 0 ? static_cast<std::size_t>(limit) : 1;
    out.records.reserve(std::min<std::size_t>(most, kMaxRecords));
    out.records.push_back(std::move(record));
    out.stoppedBy = s;
    while (s == ReadStatus::record && out.records.size() < most) {
        s = reader.next(record);
        if (s != ReadStatus::record) {
            out.stoppedBy = s;
            out.readErrno = s == ReadStatus::readError ? errno : 0;
            out.badLength = reader.lastLength();
            break;
        }
        out.records.push_back(std::move(record));
    }
    return out;
}

bool sendInBursts(const std::vector<Record>& records, int burst,
                  const std::function<bool(std::span<const Record>)>& sendBurst,
                  const std::function<void()>& pause) {
    // A burst that is not above 0 is never full: everything goes at once, without a pause.
    const std::size_t size = burst > 0 ? static_cast<std::size_t>(burst) : records.size();
    for (std::size_t at = 0; at < records.size(); at += size) {
        const std::span<const Record> part =
            std::span(records).subspan(at, std::min(size, records.size() - at));
        if (!sendBurst(part)) {
            return false;
        }
        if (burst > 0 && part.size() == size) {
            pause();
        }
    }
    return true;
}

int run(const Settings& settings, const flowtool::ToolContext& context) {
    Player player(context.program, settings);
    return player.run();
}

}  // namespace tallyx::flowplay
