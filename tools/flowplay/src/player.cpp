// The player: the send socket, the file told apart, a datafile loaded or a capture streamed, both
// sent through the one pacer, and the end.
#include "flowplay/player.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "flowplay/input.hpp"
#include "flowplay/loader.hpp"
#include "flowplay/outbox.hpp"
#include "flowplay/pacer.hpp"
#include "flowplay/replay.hpp"
#include "flowplay/sources.hpp"
#include "tallyx/bytes.hpp"
#include "tallyx/ip_address.hpp"
#include "tallyx/progress.hpp"
#include "tallyx/unique_file.hpp"

namespace tallyx::flowplay {
namespace {

using datafile::ReadStatus;

// "%H:%M::%S" in local time, as the run's start and end are shown.
std::array<char, 16> timeText() {
    std::array<char, 16> text{};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(text.data(), text.size(), "%H:%M::%S", &local);
    return text;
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
    // A datafile loaded into memory, then sent; returns the exit status.
    int playDatafile(UniqueFile file);
    // A capture streamed from the file; returns the exit status.
    int playCapture(UniqueFile file);
    // False after a fatal message.
    bool reportLoad(const Loaded& loaded);
    // The message of the send that failed: a source address the host cannot send from is named;
    // otherwise version 5 shows the error number first.
    void reportSendFailure(const Outbox& outbox, std::uint16_t version);
    // Closes the socket; false after the message.
    bool closeSocket();
    Pacing pacing() const {
        return {.burst = settings_.burst, .delayMs = settings_.delay, .factor = settings_.factor};
    }
    const char* error() const { return std::strerror(errno); }

    const char* program_;
    Settings settings_;
    SocketAddress destination_;
    std::optional<IpAddress> source_;  // -S
    UniqueFd socket_;
};

int Player::run() {
    if (settings_.datafile.size() > kMaxDatafileName) {
        std::fprintf(stderr, kDatafileNameTooLong, program_, kMaxDatafileName);
        return 1;
    }
    // Dotted-quad IPv4 as always, else IPv6 text.
    const std::optional<IpAddress> to = IpAddress::parse(settings_.destination.c_str());
    if (!to) {
        std::fprintf(stderr, kInvalidDestination, program_, settings_.destination.c_str());
        return 1;
    }
    destination_ = SocketAddress::of(*to, settings_.port);
    if (settings_.source) {
        source_ = IpAddress::parse(settings_.source->c_str());
        if (!source_) {
            std::fprintf(stderr, kInvalidSource, program_, settings_.source->c_str());
            return 1;
        }
        if (source_->family != to->family) {
            std::fprintf(stderr, kFamiliesDiffer, program_, settings_.source->c_str(),
                         settings_.destination.c_str());
            return 1;
        }
    }
    // The socket's family follows the destination's: an IPv6 one sends to IPv6.
    socket_ = flowtool::openUdpSocket(program_, {.port = 0,
                                                 .bufferOption = SO_SNDBUF,
                                                 .bufferSize = settings_.sendBuffer,
                                                 .dualStack = !to->isV4()});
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
    return playDatafile(std::move(input.file));
}

int Player::playDatafile(UniqueFile file) {
    std::printf(kReading, settings_.datafile.c_str());
    std::fflush(stdout);
    if (settings_.factor > 0 || settings_.filter) {
        std::fprintf(stderr, kCaptureOnly, program_);
        printUsage(stderr, program_);
        return 1;
    }
    const std::uint64_t most = std::min<std::uint64_t>(mostDatagrams(settings_.flows), kMaxRecords);
    Loaded loaded = load(file.get(), settings_.versionHint == 9, most);
    if (!reportLoad(loaded)) {
        return 1;
    }
    if (loaded.records.size() == kMaxRecords) {
        std::printf(kMaximum, kMaxRecords);
    }
    Outbox outbox(socket_.get(), destination_, Outbox::batchFor(settings_.burst));
    const auto started = timeText();
    std::printf(kSending, unsigned{loaded.version});
    std::fflush(stdout);
    Progress progress(STDERR_FILENO, loaded.records.size());
    Pacer pacer(outbox, pacing(), progress);
    bool sent = true;
    for (const Record& record : loaded.records) {
        // A datafile holds one exporter.
        if (!pacer.take(record, 0, source_ ? &*source_ : nullptr)) {
            sent = false;
            break;
        }
    }
    sent = sent && pacer.finish();
    progress.finish();
    if (!sent) {
        // The datafile's version, whatever the refused record holds.
        reportSendFailure(outbox, loaded.version);
        return 1;
    }
    const auto ended = timeText();
    if (std::fclose(file.release()) != 0) {
        std::fprintf(stderr, kFcloseFailed, program_, error());
        return 1;
    }
    if (!closeSocket()) {
        return 1;
    }
    const int count = static_cast<int>(loaded.records.size());
    loaded.records = {};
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
    Outbox outbox(socket_.get(), destination_,
                  timed ? Outbox::kMaxBatch : Outbox::batchFor(settings_.burst));
    const auto started = timeText();
    if (timed) {
        std::printf(kSendingCaptureTimed, settings_.factor);
    } else {
        std::printf(kSendingCapture);
    }
    std::fflush(stdout);
    // Without -t the capture's count is not known before its end.
    const std::uint64_t most = mostDatagrams(settings_.flows);
    Progress progress(STDERR_FILENO, settings_.flows != 0 ? most : 0);
    Pacer pacer(outbox, pacing(), progress);
    std::optional<Sources> sources;
    if (source_) {
        sources.emplace(*source_);
    }
    const ReplayEnd end = replay(reader, pacer, most, sources ? &*sources : nullptr);
    progress.finish();
    if (end == ReplayEnd::noSource) {
        std::fprintf(stderr, kNoSourceLeft, program_, addressText(sources->unplaced()).data());
        return 1;
    }
    if (end == ReplayEnd::sendFailed) {
        // Versions come mixed: the refused datagram's own.
        const std::span<const std::uint8_t> refused = outbox.refused();
        reportSendFailure(outbox, refused.size() >= 2 ? be16(refused.data()) : 0);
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
    std::printf(kCaptureFinal, started.data(), ended.data(), ull(outbox.sent()), skipped);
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

void Player::reportSendFailure(const Outbox& outbox, std::uint16_t version) {
    // The kernel's own error for a source that is not the host's varies (Network is unreachable,
    // Invalid argument); binding to it tells.
    if (const std::optional<IpAddress>& from = outbox.refusedSource()) {
        const UniqueFd probe(::socket(from->addressFamily(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const SocketAddress local = SocketAddress::of(*from, 0);
        if (probe && ::bind(probe.get(), local.get(), local.length) != 0) {
            std::fprintf(stderr, kCannotSendFrom, program_, addressText(*from).data(), error());
            return;
        }
    }
    if (version == 5) {
        std::fprintf(stderr, kErrno, outbox.error());
    }
    std::fprintf(stderr, kSendtoFailed, program_, std::strerror(outbox.error()));
}

bool Player::reportLoad(const Loaded& loaded) {
    switch (loaded.outcome) {
        case Loaded::Outcome::ok:
            break;
        case Loaded::Outcome::readFailed:
            std::fprintf(stderr, kFreadFailed, program_,
                         loaded.readErrno != 0 ? std::strerror(loaded.readErrno) : kEndOfFile);
            return false;
        case Loaded::Outcome::unknownVersion:
            std::fprintf(stderr, kUnknownVersion, program_);
            printUsage(stderr, program_);
            return false;
        case Loaded::Outcome::unknownScheme:
            std::fprintf(stderr, kUnknownScheme, program_, unsigned{loaded.scheme});
            printUsage(stderr, program_);
            return false;
        case Loaded::Outcome::badLength:
            std::fprintf(stderr, kBadLength, program_, loaded.badLength);
            printUsage(stderr, program_);
            return false;
    }
    // Loading that a failure stopped early plays what came before it.
    if (loaded.stoppedBy == ReadStatus::readError) {
        std::fprintf(stderr, kFreadFailed, program_, std::strerror(loaded.readErrno));
    } else if (loaded.stoppedBy == ReadStatus::badLength) {
        std::fprintf(stderr, kBadLength, program_, loaded.badLength);
    }
    return true;
}

}  // namespace

int run(const Settings& settings, const flowtool::ToolContext& context) {
    Player player(context.program, settings);
    return player.run();
}

}  // namespace tallyx::flowplay
