// Command line, start-up checks, set-up and the paced send loop of pktsynth.
#include "pktsynth/run_control.hpp"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pktsynth/classic_builders.hpp"
#include "pktsynth/record_values.hpp"
#include "pktsynth/run_state.hpp"
#include "pktsynth/v9_entry.hpp"
#include "tallyx/flowtool.hpp"
#include "tallyx/unique_fd.hpp"
#include "tallyx/unique_file.hpp"

volatile std::sig_atomic_t OverrunCheck = 1;

namespace {

// The leading '+' makes the parser stop at the first argument that is not an option instead of
// moving the options after it to the front.
constexpr char kOptionString[] = "+n:d:p:i:b:f:v:s:e:a:h:r:ot:O:c:F:?";

constexpr clockid_t clock_id = CLOCK_REALTIME;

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

// A POSIX timer that signals SIGRTMAX and passes, as the signal's value, the address of its own
// id, so that the handler can ask it for its overrun count. It must stay where it was created.
class PosixTimer {
  public:
    PosixTimer() = default;
    ~PosixTimer() {
        if (created_) {
            timer_delete(id_);
        }
    }
    PosixTimer(const PosixTimer&) = delete;
    PosixTimer& operator=(const PosixTimer&) = delete;

    bool create(clockid_t clock) {
        sigevent ev{};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGRTMAX;
        ev.sigev_value.sival_ptr = &id_;
        created_ = timer_create(clock, &ev, &id_) == 0;
        return created_;
    }
    bool arm(const itimerspec& period) { return timer_settime(id_, 0, &period, nullptr) == 0; }

  private:
    timer_t id_{};
    bool created_ = false;
};

void writeStderr(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, text, left);
        if (n <= 0) {
            return;
        }
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Runs only while the send loop waits between bursts: the signal is blocked at all other times.
// Only async-signal-safe calls here.
void timer_intr(int, siginfo_t* info, void*) {
    if (OverrunCheck != 0) {
        const timer_t* timer = static_cast<const timer_t*>(info->si_value.sival_ptr);
        if (timer_getoverrun(*timer) != 0) {
            writeStderr("Error: ");
            writeStderr(kTimerOverrun);
            writeStderr("\n");
            _exit(1);
        }
    }
}

// The address of a -d or -r text; an unconvertible text (and 255.255.255.255, which converts to
// the same value) is a bad command line.
in_addr_t addressOrUsage(const char* text) {
    const in_addr_t a = inet_addr(text);
    if (a == INADDR_NONE) {
        usageAndExit();
    }
    return a;
}

[[noreturn]] void failWithFileName(const char* text, const char* fileName) {
    failAndExit((std::string(text) + fileName).c_str());
}

}  // namespace

void sendOne(std::uint16_t version, int sock, std::FILE* file) {
    switch (version) {
        case 1:
            sendPak_v1(sock);
            break;
        case 5:
            sendPak_v5(sock);
            break;
        case 7:
            sendPak_v7(sock);
            break;
        case 8:
            sendPak_v8(sock);
            break;
        default:
            if (v9OptionTemplateSpecified != 0) {
                sendOptionPak_v9(sock, file);
            } else {
                sendPak_v9(sock, file);
            }
            break;
    }
}

std::int32_t convertNumber(const char* text) {
    return tallyx::flowtool::toInt(text);
}

// A reproducible build passes the date of its sources instead of the compiler's clock.
#ifndef TALLYX_BUILD_DATE
#define TALLYX_BUILD_DATE __DATE__
#define TALLYX_BUILD_TIME __TIME__
#endif

void usageAndExit() {
    std::fprintf(stderr, "pktsynth (compiled on %s, %s)\n\n", TALLYX_BUILD_DATE, TALLYX_BUILD_TIME);
    std::fprintf(stderr,
                 "Usage: pktsynth -d <IP address> -p <udp port> -v <version>\n"
                 "                  -f <paks> [-i <delay>] [-b <burst>] [-o]\n"
                 "                  [-e <entries>] [-s <soc buf>] [-a <agg>] [-n <bytecount>]\n"
                 "                  [-t <temp file>] [-O <temp file>]\n");
    std::fprintf(stderr, "  -h             : Help (this message)\n");
    std::fprintf(stderr, "  -d <IP address>: Destination IP addr to send flows (required)\n");
    std::fprintf(stderr, "  -p <udp port>  : Destination UDP port (required)\n");
    std::fprintf(stderr, "  -v <version>   : Version of export packet (required)\n");
    std::fprintf(stderr, "  -f <paks>      : Number of packets to generate (required)\n");
    std::fprintf(stderr,
                 "  -b <burst>     : Number of packets to sent in each burst (default %i)\n",
                 static_cast<int>(kDefaultBurst));
    std::fprintf(stderr, "  -i <delay>     : Inter burst delay of datagrams (default %i msec)\n",
                 static_cast<int>(kDefaultIntervalMs));
    std::fprintf(stderr,
                 "  -o             : Do not check overrun timer (to avoid Solaris 2.7 bug)\n");
    std::fprintf(stderr, "  -e <entries>   : Number of unique records to generate (default %i)\n",
                 static_cast<int>(kDefaultUniqueRecordCount));
    std::fprintf(stderr, "  -r <IP address>: Router shortcut IP addr (default 0.0.0.0)\n");
    std::fprintf(stderr, "  -s <soc buf>   : Send socket buffer size (default %i bytes)\n",
                 static_cast<int>(kDefaultSendBuffer));
    std::fprintf(stderr,
                 "  -a <agg type>  : V8 aggregation type (required if V8)\n"
                 "                   (valid types are: AS, PROTOPORT, TOSPROTOPORT,\n"
                 "                    TOSAS, SRCPREFIX, TOSSRCPREFIX, DSTPREFIX,\n"
                 "                    TOSDSTPREFIX, PREFIX, TOSPREFIX, DESTONLY,\n"
                 "                    FULLFLOW, SRCDST, PREPORTPROTOCOL)\n");
    std::fprintf(stderr, "  -n <bytecount> : byte count reported in flow (default is 1)\n");
    std::fprintf(stderr,
                 "  -t <template   : Template config file.\n"
                 "      file>        Example file format:\n"
                 "                   \n"
                 "                   Template 256\n"
                 "                       data 1[4],2[4],8[4],12[4]\n"
                 "                   Template 257\n"
                 "                       data 1[4],2[4],5[1],7[2],8[4],10[2],11[2],12[4]\n"
                 "                   \n"
                 "                   'data' specifies the data part of the template.\n"
                 "                   Type and length information for template fields\n"
                 "                   is represented by comma separated\n"
                 "                   type[length] elements.\n");
    std::fprintf(stderr,
                 "  -O <template   : Option template config file.\n"
                 "      file>        Example file format:\n"
                 "                   \n"
                 "                   OptionTemplate 512\n"
                 "                       scopes 2[2],3[4]\n"
                 "                       data 34[4],35[1]\n"
                 "                   OptionTemplate 513\n"
                 "                       scopes 1[0],2[2]\n"
                 "                       data 40[4],41[4],42[4]\n"
                 "                   \n"
                 "                   'scopes' specifies the scope part of the option\n"
                 "                   template; 'data' specifies the data part of the\n"
                 "                   option template.  Type and length information for\n"
                 "                   template fields is represented by comma separated\n"
                 "                   type[length] elements.\n");
    std::fprintf(stderr, "  -F <filename>:   File to write packet to (for debugging V9).\n");
    std::exit(1);
}

Settings parseOptions(int argc, char** argv) {
    if (argc <= 1) {
        usageAndExit();
    }
    Settings s;
    DestAddr.sin_family = AF_INET;
    // The usage text is the one answer to a bad command line: the parser prints nothing itself.
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, kOptionString)) != -1) {
        switch (c) {
            case 'n':
                s.byteCount = convertNumber(optarg);
                break;
            case 'd':
                DestAddr.sin_addr.s_addr = addressOrUsage(optarg);
                break;
            case 'p':
                DestAddr.sin_port = htons(static_cast<std::uint16_t>(convertNumber(optarg)));
                break;
            case 'i':
                s.intervalMs = static_cast<std::uint32_t>(convertNumber(optarg));
                break;
            case 'b':
                s.burst = static_cast<std::uint32_t>(convertNumber(optarg));
                break;
            case 'f':
                s.packets = static_cast<std::uint32_t>(convertNumber(optarg));
                break;
            case 'v':
                s.Version = static_cast<std::uint16_t>(convertNumber(optarg));
                break;
            case 's':
                s.sendBufferSize = convertNumber(optarg);
                break;
            case 'e':
                UniqueRecordCount = static_cast<std::uint32_t>(convertNumber(optarg));
                break;
            case 'a':
                aggType = getV8_aggtype(optarg);
                break;
            case 'r':
                flowData.router_sc = ntohl(addressOrUsage(optarg));
                break;
            case 'o':
                OverrunCheck = 0;
                break;
            case 't':
                v9TemplateSpecified = 1;
                readTemplateDef(optarg);
                if (!haveDataTemplates()) {
                    failWithFileName(kNoDataTemplates, optarg);
                }
                break;
            case 'O':
                v9OptionTemplateSpecified = 1;
                readTemplateDef(optarg);
                if (!haveOptionTemplates()) {
                    failWithFileName(kNoOptionTemplates, optarg);
                }
                break;
            case 'F':
                if (std::strlen(optarg) >= kOutputFileNameSize) {
                    failAndExit(kOutputFileNameTooLong);
                }
                std::strcpy(outputFileName, optarg);
                break;
            default:  // -h, -c, -?, a letter not in the option string, a missing argument
                usageAndExit();
        }
    }
    return s;
}

void checkSettings(const Settings& s) {
    if (DestAddr.sin_addr.s_addr == 0) {
        failAndExit(kIncorrectIp);
    }
    if (DestAddr.sin_port == 0) {
        failAndExit(kIncorrectPort);
    }
    if (s.Version != 1 && s.Version != 5 && s.Version != 7 && s.Version != 8 && s.Version != 9) {
        failAndExit(kIncorrectVersion);
    }
    if (s.Version == 8 && aggType == 0) {
        failAndExit(kIncorrectAggregation);
    }
    if (s.packets == 0) {
        failAndExit(kIncorrectPackets);
    }
    if (s.burst == 0) {
        failAndExit(kIncorrectBurst);
    }
    if (s.intervalMs == 0) {
        failAndExit(kIncorrectInterval);
    }
    if (UniqueRecordCount == 0) {
        failAndExit(kIncorrectUnique);
    }
    if (s.sendBufferSize == 0) {
        failAndExit(kIncorrectSendBuffer);
    }
    if (s.Version == 9) {
        if (v9TemplateSpecified != 0 && v9OptionTemplateSpecified != 0) {
            failAndExit(kBothTemplateKinds);
        }
        if (v9TemplateSpecified == 0 && v9OptionTemplateSpecified == 0) {
            failAndExit(kNoTemplateKind);
        }
    }
}

int run(const Settings& s) {
    if (s.Version == 9 && v9TemplateSpecified != 0) {
        setupV9();
    }

    initData();
    if (s.byteCount > 0) {
        flowData.dOctets = static_cast<std::uint32_t>(s.byteCount);
    }

    const tallyx::UniqueFd sock(socket(AF_INET, SOCK_DGRAM, 0));
    if (sock.get() < 0) {
        failAndExit(kSocketFailed);
    }
    const int sendBufferSize = s.sendBufferSize;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &sendBufferSize, sizeof sendBufferSize) !=
        0) {
        failAndExit(kSetsockoptFailed);
    }

    // The first expiry comes one interval after arming, and then every interval.
    const std::uint32_t d = s.intervalMs;
    itimerspec period{};
    period.it_value.tv_sec = static_cast<time_t>(d / 1000);
    period.it_value.tv_nsec = static_cast<long>((d % 1000) * 1000000);
    period.it_interval = period.it_value;

    timespec resolution{};
    if (clock_getres(clock_id, &resolution) != 0) {
        failAndExit(kClockGetresFailed);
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

    struct sigaction action {};
    action.sa_sigaction = timer_intr;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGRTMAX, &action, nullptr) != 0) {
        failAndExit(kSigactionFailed);
    }
    PosixTimer timer;
    if (!timer.create(clock_id)) {
        failAndExit(kTimerCreateFailed);
    }
    if (!timer.arm(period)) {
        failAndExit(kTimerSettimeFailed);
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
    // Nothing more is printed until the end; the overrun handler leaves without flushing.
    std::fflush(stdout);

    timespec start{};
    clock_gettime(clock_id, &start);
    unix_secs = static_cast<std::uint32_t>(start.tv_sec);

    tallyx::UniqueFile file;
    if (outputFileName[0] != '\0') {
        file.reset(std::fopen(outputFileName, "wb"));
    }

    std::uint32_t sent = 0;
    std::uint32_t sentInBurst = 0;
    while (sent != s.packets) {
        if (sentInBurst == s.burst) {
            sigsuspend(&waitMask);  // returns once timer_intr has run
            timespec now{};
            clock_gettime(clock_id, &now);
            unix_secs = static_cast<std::uint32_t>(now.tv_sec);
            sentInBurst = 0;
        }
        sendOne(s.Version, sock.get(), file.get());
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
    return 0;
}

int pktsynthMain(int argc, char** argv) {
    const Settings s = parseOptions(argc, argv);
    checkSettings(s);
    return run(s);
}
