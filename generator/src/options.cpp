// The command line of pktsynth: the usage text, the option loop (which reads template files as
// they come), and the start-up checks with their messages.
#include "pktsynth/options.hpp"

#include <arpa/inet.h>
#include <getopt.h>

#include <cstring>
#include <string>

#include "pktsynth/classic_builders.hpp"
#include "pktsynth/faults.hpp"
#include "pktsynth/v9/template_reader.hpp"
#include "tallyx/numbers.hpp"

namespace tallyx::pktsynth {

namespace {

// The leading '+' makes the parser stop at the first argument that is not an option instead of
// moving the options after it to the front.
constexpr char kOptionString[] = "+n:d:p:i:b:f:v:s:e:a:h:r:ot:O:c:F:E:S:X:?";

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
  -E <count>     : Number of exporters sending in turn, each from a source
                   address of its own (default 1)
  -S <IP address>: Source IP addr of the first exporter; the others follow
                   it (default: the address chosen for the destination)
  -X <faults>    : Faults to inject: fault[:every][,...], each hitting the
                   datagrams whose number is a multiple of every (default
                   100): gap, dup, swap, cut, count, version; for V9 also
                   notemplate, retemplate, overlength, zerofield
)";

// Texts of the start-up checks.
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
constexpr char kOutputFileNameTooLong[] = "-F file name is longer than 254 characters";
constexpr char kIncorrectExporters[] = "Incorrect number of exporters";
constexpr char kSourceFamily[] = "Source and destination addresses are of different families";
constexpr char kVersion9Fault[] = "Incorrect fault for this version: ";
// The -F file name: up to 254 characters.
constexpr std::size_t kOutputFileNameSize = 255;

// What -t and -O each do: the flag they set, the templates that must then be there, and the
// message when there are none.
struct TemplateOption {
    int Settings::*specified;
    std::size_t (*found)(const TemplateSet&);
    const char* noneFound;
};
constexpr TemplateOption kDataTemplateOption = {
    &Settings::v9TemplateSpecified, [](const TemplateSet& t) { return t.dataTemplates.size(); },
    "No data template definitions were found in "};
constexpr TemplateOption kOptionTemplateOption = {
    &Settings::v9OptionTemplateSpecified,
    [](const TemplateSet& t) { return t.optionTemplates.size(); },
    "No option template definitions were found in "};

// Reads the file of a -t or -O option into the settings' templates at once. Either test looks at
// every template read so far, so an earlier file of the same option can satisfy it.
Outcome readTemplateOption(const TemplateOption& option, const char* fileName, Settings& s) {
    s.*option.specified = 1;
    const TemplateRead read = readTemplateDef(fileName);
    if (!read.outcome.done()) {
        return read.outcome;
    }
    s.templates.append(read.templates);
    if (option.found(s.templates) == 0) {
        return Outcome::error(option.noneFound + std::string(fileName));
    }
    return {};
}

// The address of a -d or -r text; false for an unconvertible text (and 255.255.255.255, which
// converts to the same value), which is a bad command line.
bool readAddress(const char* text, in_addr_t& address) {
    address = inet_addr(text);
    return address != INADDR_NONE;
}

// The address of a -d text: IPv4 as inet_addr reads it, otherwise IPv6 text; false for neither.
bool readDestination(const char* text, IpAddress& address) {
    if (in_addr_t v4; readAddress(text, v4)) {
        address = IpAddress::v4(in_addr{v4});
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        address = IpAddress::v6(v6);
        return true;
    }
    return false;
}

}  // namespace

void printUsage(std::FILE* out) {
    std::fprintf(out, kUsage, TALLYX_BUILD_DATE, TALLYX_BUILD_TIME, static_cast<int>(kDefaultBurst),
                 static_cast<int>(kDefaultIntervalMs), static_cast<int>(kDefaultUniqueRecordCount),
                 static_cast<int>(kDefaultSendBuffer));
}

Outcome parseOptions(int argc, char** argv, Settings& s) {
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
                s.byteCount = toInt(optarg);
                break;
            case 'd':
                if (!readDestination(optarg, s.destination)) {
                    return Outcome::usage();
                }
                break;
            case 'p':
                s.port = static_cast<std::uint16_t>(toInt(optarg));
                break;
            case 'i':
                s.intervalMs = static_cast<std::uint32_t>(toInt(optarg));
                break;
            case 'b':
                s.burst = static_cast<std::uint32_t>(toInt(optarg));
                break;
            case 'f':
                s.packets = static_cast<std::uint32_t>(toInt(optarg));
                break;
            case 'v':
                s.Version = static_cast<std::uint16_t>(toInt(optarg));
                break;
            case 's':
                s.sendBufferSize = toInt(optarg);
                break;
            case 'e':
                s.UniqueRecordCount = static_cast<std::uint32_t>(toInt(optarg));
                break;
            case 'a':
                s.aggType = getV8_aggtype(optarg);
                break;
            case 'r': {
                in_addr_t address;
                if (!readAddress(optarg, address)) {
                    return Outcome::usage();
                }
                s.router_sc = ntohl(address);
                break;
            }
            case 'o':
                s.OverrunCheck = 0;
                break;
            case 't':
            case 'O':
                if (Outcome o = readTemplateOption(
                        c == 't' ? kDataTemplateOption : kOptionTemplateOption, optarg, s);
                    !o.done()) {
                    return o;
                }
                break;
            case 'F':
                if (std::strlen(optarg) >= kOutputFileNameSize) {
                    return Outcome::error(kOutputFileNameTooLong);
                }
                s.outputFileName = optarg;
                break;
            case 'E':
                s.exporters = toInt(optarg);
                break;
            case 'S':
                s.firstSource = IpAddress::parse(optarg);
                if (!s.firstSource) {
                    return Outcome::usage();
                }
                break;
            case 'X':
                if (!readFaults(optarg, s.faults)) {
                    return Outcome::usage();
                }
                break;
            default:  // -h, -c, -?, a letter not in the option string, a missing argument
                return Outcome::usage();
        }
    }
    return {};
}

Outcome checkSettings(const Settings& s) {
    // 0.0.0.0, or :: for IPv6.
    if (s.destination == IpAddress{.family = s.destination.family}) {
        return Outcome::error(kIncorrectIp);
    }
    if (s.port == 0) {
        return Outcome::error(kIncorrectPort);
    }
    if (s.Version != 1 && s.Version != 5 && s.Version != 7 && s.Version != 8 && s.Version != 9) {
        return Outcome::error(kIncorrectVersion);
    }
    if (s.Version == 8 && s.aggType == 0) {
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
    if (s.UniqueRecordCount == 0) {
        return Outcome::error(kIncorrectUnique);
    }
    if (s.sendBufferSize == 0) {
        return Outcome::error(kIncorrectSendBuffer);
    }
    if (s.Version == 9) {
        if (s.v9TemplateSpecified != 0 && s.v9OptionTemplateSpecified != 0) {
            return Outcome::error(kBothTemplateKinds);
        }
        if (s.v9TemplateSpecified == 0 && s.v9OptionTemplateSpecified == 0) {
            return Outcome::error(kNoTemplateKind);
        }
    }
    if (s.exporters && (*s.exporters < 1 || *s.exporters > kMaxExporters)) {
        return Outcome::error(kIncorrectExporters);
    }
    if (s.firstSource && s.firstSource->family != s.destination.family) {
        return Outcome::error(kSourceFamily);
    }
    for (const FaultSpec& f : s.faults) {
        if (isVersion9Fault(f.kind) && s.Version != 9) {
            return Outcome::error(kVersion9Fault + std::string(faultName(f.kind)));
        }
    }
    return {};
}

}  // namespace tallyx::pktsynth
