// Command line, start-up checks, set-up and the paced send loop of pktsynth.
#include "pktsynth/run_control.hpp"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "pktsynth/generator.hpp"
#include "tallyx/numbers.hpp"
#include "tallyx/signals.hpp"
#include "tallyx/unique_fd.hpp"
#include "tallyx/unique_file.hpp"

namespace tallyx::pktsynth {

namespace {

// The leading '+' makes the parser stop at the first argument that is not an option instead of
// moving the options after it to the front.
constexpr char kOptionString[] = "+n:d:p:i:b:f:v:s:e:a:h:r:ot:O:c:F:?";

constexpr clockid_t clock_id = CLOCK_REALTIME;

// A reproducible build passes the date of its sources instead of the compiler's clock.
#ifndef TALLYX_BUILD_DATE
#define TALLYX_BUILD_DATE __DATE__
#define TALLYX_BUILD_TIME __TIME__
#endif

// The usage text; its arguments are the build date and time, then the defaults of -b, -i, -e and
// -s.
constexpr char kUsage[] = R"(pktsynth (compiled on %s, %s)

Usage: pktsynth -d <IP address> -p <udp port> -v <version>
                  -f <paks> [-i <delay>] [-b <burst>] [-o]
                  [-e <entries>] [-s <soc buf>] [-a <agg>] [-n <bytecount>]
                  [-t <temp file>] [-O <temp file>]
  -h             : Help (this message)
  -d <IP address>: Destination IP addr to send flows (required)
  -p <udp port>  : Destination UDP port (required)
  -v <version>   : Version of export packet (required)
  -f <paks>      : Number of packets to generate (required)
  -b <burst>     : Number of packets to sent in each burst (default %i)
  -i <delay>     : Inter burst delay of datagrams (default %i msec)
  -o             : Do not check overrun timer (to avoid Solaris 2.7 bug)
  -e <entries>   : Number of unique records to generate (default %i)
  -r <IP address>: Router shortcut IP addr (default 0.0.0.0)
  -s <soc buf>   : Send socket buffer size (default %i bytes)
  -a <agg type>  : V8 aggregation type (required if V8)
                   (valid types are: AS, PROTOPORT, TOSPROTOPORT,
                    TOSAS, SRCPREFIX, TOSSRCPREFIX, DSTPREFIX,
                    TOSDSTPREFIX, PREFIX, TOSPREFIX, DESTONLY,
                    FULLFLOW, SRCDST, PREPORTPROTOCOL)
  -n <bytecount> : byte count reported in flow (default is 1)
  -t <template   : Template config file.
      file>        Example file format:
                   
                   Template 256
                       data 1[4],2[4],8[4],12[4]
                   Template 257
                       data 1[4],2[4],5[1],7[2],8[4],10[2],11[2],12[4]
                   
                   'data' specifies the data part of the template.
                   Type and length information for template fields
                   is represented by comma separated
                   type[length] elements.
  -O <template   : Option template config file.
      file>        Example file format:
                   
                   OptionTemplate 512
                       scopes 2[2],3[4]
                       data 34[4],35[1]
                   OptionTemplate 513
                       scopes 1[0],2[2]
                       data 40[4],41[4],42[4]
                   
                   'scopes' specifies the scope part of the option
                   template; 'data' specifies the data part of the
                   option template.  Type and length information for
                   template fields is represented by comma separated
                   type[length] elements.
  -F <filename>:   File to write packet to (for debugging V9).
)";

// Texts of the start-up checks and the set-up failures.
constexpr char kIncorrectIp[] = "Incorrect ip address";
constexpr char kIncorrectPort[] = "Incorrect udp port";
constexpr char kIncorrectVersion[] = "Incorrect version: valid values 1, 5, 7, 8 and 9\n";
constexpr char kIncorrectAggregation[] = "Incorrect v8 aggregation";
constexpr char kIncorrectPackets[] = "Incorrect number of packets";
constexpr char kIncorrectBurst[] = "Incorrect number of burst";
constexpr char kIncorrectInterval[] = "Incorrect burst interval";
constexpr char kIncorrectUnique[] = "Incorrect unique records";
constexpr char kIncorrectSendBuffer[] = "Incorrect socket buffer size";
constexpr char kBothTemplateKinds[] = "Cannot specify both data and option templates together.";
constexpr char kNoTemplateKind[] = "One or more data or option templates must be specified for V9.";
constexpr char kNoDataTemplates[] = "No data template definitions were found in ";
constexpr char kNoOptionTemplates[] = "No option template definitions were found in ";
constexpr char kOutputFileNameTooLong[] = "-F file name is longer than 254 characters";
constexpr char kSocketFailed[] = "socket() failed";
constexpr char kSetsockoptFailed[] = "setsockopt() failed";
constexpr char kClockGetresFailed[] = "clock_getres";
constexpr char kSigactionFailed[] = "sigaction SIGALRM";
constexpr char kTimerCreateFailed[] = "timer_create";
constexpr char kTimerSettimeFailed[] = "timer_settime";
constexpr char kTimerOverrun[] = "Timer overrun";

// The pacing timer: a POSIX timer that signals SIGRTMAX and passes, as the signal's value, the
// address of this object, where the handler finds the timer to ask for its overruns, whether to
// ask, and where to leave what it found. It must stay where it was created.
class PacingTimer {
  public:
    explicit PacingTimer(int overrunCheck) : OverrunCheck_(overrunCheck != 0 ? 1 : 0) {}
    ~PacingTimer() {
        if (created_) {
            timer_delete(id_);
        }
    }
    PacingTimer(const PacingTimer&) = delete;
    PacingTimer& operator=(const PacingTimer&) = delete;

    bool create(clockid_t clock) {
        sigevent ev{};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGRTMAX;
        ev.sigev_value.sival_ptr = this;
        created_ = timer_create(clock, &ev, &id_) == 0;
        return created_;
    }
    bool arm(const itimerspec& period) { return timer_settime(id_, 0, &period, nullptr) == 0; }
    // Whether an expiry came while the previous one was still pending, with the check on.
    bool overrun() const { return overrun_ != 0; }

    // The handler of SIGRTMAX. It runs only while the send loop waits between bursts (the signal
    // is blocked at all other times), and only reads and sets the flags of its timer.
    static void timer_intr(int, siginfo_t* info, void*) {
        if (info->si_code != SI_TIMER) {
            return;  // not from a timer: no timer to ask
        }
        PacingTimer* timer = static_cast<PacingTimer*>(info->si_value.sival_ptr);
        if (timer->OverrunCheck_ != 0 && timer_getoverrun(timer->id_) != 0) {
            timer->overrun_ = 1;
        }
    }

  private:
    timer_t id_{};
    bool created_ = false;
    const volatile std::sig_atomic_t OverrunCheck_;
    volatile std::sig_atomic_t overrun_ = 0;
};

// The address of a -d or -r text; false for an unconvertible text (and 255.255.255.255, which
// converts to the same value), which is a bad command line.
bool readAddress(const char* text, in_addr_t& address) {
    address = inet_addr(text);
    return address != INADDR_NONE;
}

std::uint32_t nowSeconds() {
    timespec now{};
    clock_gettime(clock_id, &now);
    return static_cast<std::uint32_t>(now.tv_sec);
}

}  // namespace

Outcome Generator::parseOptions(int argc, char** argv) {
    if (argc <= 1) {
        return Outcome::usage();
    }
    // The usage text is the one answer to a bad command line: the parser prints nothing itself.
    opterr = 0;
    // From the first argument again, also when an earlier parse ran in this process.
    optind = 0;
    int c;
    while ((c = getopt(argc, argv, kOptionString)) != -1) {
        switch (c) {
            case 'n':
                settings.byteCount = toInt(optarg);
                break;
            case 'd':
                if (!readAddress(optarg, DestAddr.sin_addr.s_addr)) {
                    return Outcome::usage();
                }
                break;
            case 'p':
                DestAddr.sin_port = htons(static_cast<std::uint16_t>(toInt(optarg)));
                break;
            case 'i':
                settings.intervalMs = static_cast<std::uint32_t>(toInt(optarg));
                break;
            case 'b':
                settings.burst = static_cast<std::uint32_t>(toInt(optarg));
                break;
            case 'f':
                settings.packets = static_cast<std::uint32_t>(toInt(optarg));
                break;
            case 'v':
                settings.Version = static_cast<std::uint16_t>(toInt(optarg));
                break;
            case 's':
                settings.sendBufferSize = toInt(optarg);
                break;
            case 'e':
                UniqueRecordCount = static_cast<std::uint32_t>(toInt(optarg));
                break;
            case 'a':
                aggType = getV8_aggtype(optarg);
                break;
            case 'r': {
                in_addr_t address;
                if (!readAddress(optarg, address)) {
                    return Outcome::usage();
                }
                flowData.router_sc = ntohl(address);
                break;
            }
            case 'o':
                OverrunCheck = 0;
                break;
            case 't':
                v9TemplateSpecified = 1;
                if (Outcome o = readTemplateDef(optarg); !o.done()) {
                    return o;
                }
                if (dataTemplates.empty()) {
                    return Outcome::error(kNoDataTemplates + std::string(optarg));
                }
                break;
            case 'O':
                v9OptionTemplateSpecified = 1;
                if (Outcome o = readTemplateDef(optarg); !o.done()) {
                    return o;
                }
                if (optionTemplates.empty()) {
                    return Outcome::error(kNoOptionTemplates + std::string(optarg));
                }
                break;
            case 'F': {
                const std::size_t length = std::strlen(optarg);
                if (length >= kOutputFileNameSize) {
                    return Outcome::error(kOutputFileNameTooLong);
                }
                std::memcpy(outputFileName, optarg, length + 1);
                break;
            }
            default:  // -h, -c, -?, a letter not in the option string, a missing argument
                return Outcome::usage();
        }
    }
    return {};
}

Outcome Generator::checkSettings() const {
    const Settings& s = settings;
    if (DestAddr.sin_addr.s_addr == 0) {
        return Outcome::error(kIncorrectIp);
    }
    if (DestAddr.sin_port == 0) {
        return Outcome::error(kIncorrectPort);
    }
    if (s.Version != 1 && s.Version != 5 && s.Version != 7 && s.Version != 8 && s.Version != 9) {
        return Outcome::error(kIncorrectVersion);
    }
    if (s.Version == 8 && aggType == 0) {
        return Outcome::error(kIncorrectAggregation);
    }
    if (s.packets == 0) {
        return Outcome::error(kIncorrectPackets);
    }
    if (s.burst == 0) {
        return Outcome::error(kIncorrectBurst);
    }
    if (s.intervalMs == 0) {
        return Outcome::error(kIncorrectInterval);
    }
    if (UniqueRecordCount == 0) {
        return Outcome::error(kIncorrectUnique);
    }
    if (s.sendBufferSize == 0) {
        return Outcome::error(kIncorrectSendBuffer);
    }
    if (s.Version == 9) {
        if (v9TemplateSpecified != 0 && v9OptionTemplateSpecified != 0) {
            return Outcome::error(kBothTemplateKinds);
        }
        if (v9TemplateSpecified == 0 && v9OptionTemplateSpecified == 0) {
            return Outcome::error(kNoTemplateKind);
        }
    }
    return {};
}

Outcome Generator::sendOne(int sock, std::FILE* file) {
    switch (settings.Version) {
        case 1:
            return sendPak_v1(sock);
        case 5:
            return sendPak_v5(sock);
        case 7:
            return sendPak_v7(sock);
        case 8:
            return sendPak_v8(sock);
        default:
            if (v9OptionTemplateSpecified != 0) {
                return sendOptionPak_v9(sock, file);
            }
            return sendPak_v9(sock, file);
    }
}

Outcome Generator::run() {
    const Settings& s = settings;
    if (s.Version == 9 && v9TemplateSpecified != 0) {
        if (Outcome o = setupV9(stdout); !o.done()) {
            return o;
        }
    }

    initData();
    if (s.byteCount > 0) {
        flowData.dOctets = static_cast<std::uint32_t>(s.byteCount);
    }

    const UniqueFd sock(socket(AF_INET, SOCK_DGRAM, 0));
    if (sock.get() < 0) {
        return Outcome::error(kSocketFailed);
    }
    const int sendBufferSize = s.sendBufferSize;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &sendBufferSize, sizeof sendBufferSize) !=
        0) {
        return Outcome::error(kSetsockoptFailed);
    }

    // The first expiry comes one interval after arming, and then every interval.
    const std::uint32_t d = s.intervalMs;
    itimerspec period{};
    period.it_value.tv_sec = static_cast<time_t>(d / 1000);
    period.it_value.tv_nsec = static_cast<long>((d % 1000) * 1000000);
    period.it_interval = period.it_value;

    timespec resolution{};
    if (clock_getres(clock_id, &resolution) != 0) {
        return Outcome::error(kClockGetresFailed);
    }
    std::printf("Clock resolution: %u.%09d sec\n", static_cast<unsigned>(resolution.tv_sec),
                static_cast<int>(resolution.tv_nsec));

    // Estimates in unsigned 32-bit arithmetic, as the counts themselves are.
    const std::uint32_t f = s.packets;
    const std::uint32_t b = s.burst;
    const std::uint32_t perSecond = 1000U * b;
    std::printf("Number of burst: %u\n", (f - 1) / b + 1);
    std::printf("Estimated rate: %u pps\n", perSecond / d);
    // A burst that is a multiple of 2^29 wraps 1000 * b to 0: no estimate rather than a crash.
    std::printf("Estimated duration: %u sec\n", perSecond != 0 ? (f * d) / perSecond : 0U);

    if (!installSignalAction(SIGRTMAX, PacingTimer::timer_intr)) {
        return Outcome::error(kSigactionFailed);
    }
    PacingTimer timer(OverrunCheck);
    if (!timer.create(clock_id)) {
        return Outcome::error(kTimerCreateFailed);
    }
    if (!timer.arm(period)) {
        return Outcome::error(kTimerSettimeFailed);
    }
    sigset_t timerSignal;
    sigset_t previousMask;
    sigemptyset(&timerSignal);
    sigaddset(&timerSignal, SIGRTMAX);
    sigprocmask(SIG_BLOCK, &timerSignal, &previousMask);
    // The wait between bursts lets the timer's signal in even if it was blocked before the run.
    sigset_t waitMask = previousMask;
    sigdelset(&waitMask, SIGRTMAX);

    std::printf("\nSending data...\n\n");
    // Out at once, though standard output may be a pipe: nothing more comes until the end.
    std::fflush(stdout);

    timespec start{};
    clock_gettime(clock_id, &start);
    unix_secs = static_cast<std::uint32_t>(start.tv_sec);

    UniqueFile file;
    if (outputFileName[0] != '\0') {
        file.reset(std::fopen(outputFileName, "wb"));
    }

    std::uint32_t sent = 0;
    std::uint32_t sentInBurst = 0;
    while (sent != s.packets) {
        if (sentInBurst == s.burst) {
            sigsuspend(&waitMask);  // returns once timer_intr has run
            if (timer.overrun()) {
                return Outcome::error(kTimerOverrun);
            }
            unix_secs = nowSeconds();
            sentInBurst = 0;
        }
        if (Outcome o = sendOne(sock.get(), file.get()); !o.done()) {
            return o;
        }
        ++sent;
        ++sentInBurst;
    }

    file.reset();
    timespec end{};
    clock_gettime(clock_id, &end);
    auto seconds = static_cast<std::uint32_t>(end.tv_sec - start.tv_sec);
    long nanoseconds = end.tv_nsec - start.tv_nsec;
    if (end.tv_nsec < start.tv_nsec) {
        seconds -= 1;
        nanoseconds += 1000000000L;
    }
    std::printf("Time elapsed: %u.%09d sec \n", seconds, static_cast<int>(nanoseconds));
    return {};
}

int exitStatus(const Outcome& outcome) {
    switch (outcome.kind()) {
        case Outcome::Kind::done:
            return 0;
        case Outcome::Kind::usage:
            std::fprintf(stderr, kUsage, TALLYX_BUILD_DATE, TALLYX_BUILD_TIME,
                         static_cast<int>(kDefaultBurst), static_cast<int>(kDefaultIntervalMs),
                         static_cast<int>(kDefaultUniqueRecordCount),
                         static_cast<int>(kDefaultSendBuffer));
            return 1;
        case Outcome::Kind::error:
            std::fprintf(stderr, "Error: %s\n", outcome.text().c_str());
            return 1;
    }
    return 1;
}

int pktsynthMain(int argc, char** argv) {
    Generator generator;
    Outcome outcome = generator.parseOptions(argc, argv);
    if (outcome.done()) {
        outcome = generator.checkSettings();
    }
    if (outcome.done()) {
        outcome = generator.run();
    }
    return exitStatus(outcome);
}

}  // namespace tallyx::pktsynth
