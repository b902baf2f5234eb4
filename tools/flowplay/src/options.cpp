// flowplay's options and usage text.
#include "flowplay/options.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace tallyx::flowplay {
namespace {

// The usage text's second line begins with two tabs.
constexpr char kUsage[] = R"usage(
Usage: %s [-f <datafile>] [-d <IP address>] [-p <udp port>]
		    [-i <delay>][-b <burst>] [-s <soc buf>] [-t <flows>]
[-v <version>] [-x <factor>] [-F <filter>] [-S <address>]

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
  -S <address>   : Send from this source address; each further
                   exporter of a capture from the next address
)usage";

// A factor: a whole text that strtod reads as a finite number above 0.
bool factorOption(const char* text, double& factor) {
    // The text is rejected when empty (end == text), when anything trails the number ("2x"), when
    // strtod gives inf or nan, and when the number is 0 or negative; "1.5" gives 1.5.
    char* end = nullptr;
    factor = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(factor) && factor > 0;
}

}  // namespace

// Zero means no -t limit, so the count is unbounded; a negative count plays one datagram. For
// example, 0 gives the uint64 maximum, -5 gives 1, and 7 gives 7.
std::uint64_t mostDatagrams(int flows) {
    if (flows == 0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return flows > 0 ? static_cast<std::uint64_t>(flows) : 1;
}

bool parseOptions(int argc, char** argv, Settings& settings) {
    flowtool::restartOptions();
    bool ok = true;
    // Parsing stops at the first bad value, since `ok` is tested before each getopt call. An
    // unknown option, a missing argument and -h all reach `default` and make the result false.
    for (int opt; ok && (opt = ::getopt(argc, argv, "d:p:f:i:b:t:s:v:x:F:S:h")) != -1;) {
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
                ok = flowtool::nonZeroOption(optarg, settings.flows);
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
            case 'S':
                settings.source = optarg;
                break;
            default:
                ok = false;
        }
    }
    // Every value may parse and the result still be false, because -d and -f are both required.
    return ok && !settings.destination.empty() && !settings.datafile.empty();
}

// A default-constructed Settings supplies the defaults shown, so the text matches what a run
// without those options uses. The four values follow the program name in the order of the %i
// conversions in kUsage: port, delay, burst, buffer.
void printUsage(std::FILE* err, const char* program) {
    const Settings defaults;
    std::fprintf(err, kUsage, program, int{defaults.port}, defaults.delay, defaults.burst,
                 defaults.sendBuffer);
}

}  // namespace tallyx::flowplay
