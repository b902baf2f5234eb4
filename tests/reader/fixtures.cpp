// Stand-ins for the system around the daemon's parts.
#include "fixtures.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "tallyx/test/net.hpp"

namespace tallyx::ingestd::test {

// Splits on '\n': a trailing newline gives no empty last line, a final piece without one is kept,
// and empty text gives no lines; "a\n\nb" gives "a", "", "b".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t eol = text.find('\n', start);
        if (eol == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, eol - start));
        start = eol + 1;
    }
    return lines;
}

bool hasTimePrefix(const std::string& line) {
    // Static, so the pattern is compiled once; it matches "[" plus a ctime text with a
    // space-padded day, then "] ", at the start of the line.
    static const std::regex prefix(
        R"(^\[(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
        R"([ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\] )");
    return std::regex_search(line, prefix);
}

// log_ is given the two streams, so it must come after out_ and err_ in the member order.
CapturedLog::CapturedLog(bool debug)
    : out_(open_memstream(&outBuf_, &outSize_)),
      err_(open_memstream(&errBuf_, &errSize_)),
      log_(out_, err_, debug) {
    // If either stream could not be opened, the constructor throws and the destructor never runs.
    if (out_ == nullptr || err_ == nullptr) {
        throw std::runtime_error("open_memstream failed");
    }
}

// Each stream is closed before its buffer is freed; only then are the buffer and its size final.
CapturedLog::~CapturedLog() {
    std::fclose(out_);
    std::fclose(err_);
    std::free(outBuf_);
    std::free(errBuf_);
}

// Keeps only the text after the first "] " of each timestamped line, so "[<ctime>] exiting" gives
// "exiting"; lines without the prefix, such as report figures, are dropped, and they fail the test
// unless reportsToo is set.
std::vector<std::string> logLines(const std::string& text, bool reportsToo) {
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(text)) {
        if (!hasTimePrefix(line)) {
            EXPECT_TRUE(reportsToo) << "line without the time prefix: " << line;
            continue;
        }
        lines.push_back(line.substr(line.find("] ") + 2));
    }
    return lines;
}

namespace {

// A metric name in the Prometheus text format.
const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
// Group 1 is the name, then optional braces with name="value" labels whose values may hold
// backslash escapes, a space, the value in group 5, and an optional integer timestamp.
const std::regex kSample(
    R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*",?)*\})? (\S+)( -?[0-9]+)?)");

// Accepts the three special values of the text format; any other text must be read entirely by
// strtod, and empty text is refused.
bool isValue(const std::string& text) {
    if (text == "+Inf" || text == "-Inf" || text == "NaN") {
        return true;
    }
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0';
}

}  // namespace

// Stops at the first problem and returns it in error; otherwise samples maps each name with its
// labels to its value.
Metrics parseMetrics(const std::string& text) {
    Metrics m;
    // Text that does not end in a newline counts as cut off, so reading a partly written file
    // shows up as an error; empty text is a valid, empty file.
    if (!text.empty() && text.back() != '\n') {
        m.error = "the last line is cut off";
        return m;
    }
    std::set<std::string> typed, helped, sampled;
    for (const std::string& line : splitLines(text)) {
        std::smatch match;
        // A HELP or TYPE line: its name must be valid, may appear only once for each of the two
        // kinds, and must come before any sample of that name; TYPE must name one of the five
        // types.
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            // Character 2 is 'T' in "# TYPE" and 'H' in "# HELP".
            const bool type = line[2] == 'T';
            std::istringstream words(line.substr(7));
            std::string name, rest;
            words >> name;
            // Everything after the name, with leading spaces skipped.
            std::getline(words >> std::ws, rest);
            std::set<std::string>& seen = type ? typed : helped;
            if (!std::regex_match(name, kName) || !seen.insert(name).second ||
                sampled.count(name) != 0 ||
                (type &&
                 !std::regex_match(rest, std::regex("counter|gauge|histogram|summary|untyped")))) {
                m.error = "bad or misplaced line: " + line;
                return m;
            }
        } else if (line.empty() || line[0] == '#') {
            continue;  // comments and empty lines are allowed
        } else if (std::regex_match(line, match, kSample)) {
            const std::string name = match[1];
            // The key is the text before the first space, the name with its labels, such as
            // ingestd_pool_entries{state="free"}.
            const std::string key = line.substr(0, line.find(' '));
            // A sample needs a TYPE line before it, a value isValue accepts, and a key not seen
            // before.
            if (typed.count(name) == 0 || !isValue(match[5]) || m.samples.count(key) != 0) {
                m.error = "sample without its TYPE before it, or a bad or repeated one: " + line;
                return m;
            }
            sampled.insert(name);
            // strtod also reads +Inf, -Inf and NaN, so those values are stored as well.
            m.samples[key] = std::strtod(match[5].str().c_str(), nullptr);
        } else {
            m.error = "neither comment nor sample: " + line;
            return m;
        }
    }
    return m;
}

std::string readText(const std::string& path) {
    const std::vector<std::uint8_t> bytes = tallyx::test::readFile(path);
    return {bytes.begin(), bytes.end()};
}

Metrics readMetrics(const std::string& path) {
    return parseMetrics(readText(path));
}

// Each match overwrites figures, so the last whole report wins; with no report the map stays
// empty. Most keys are metric names; "discarded" stands for two metrics that metricsMatchReport
// adds together.
std::map<std::string, double> lastReport(const std::string& out) {
    const std::regex report(
        R"(([0-9]+) packets received, ([0-9]+) discarded, ([0-9]+) forwarded, ([0-9]+) wants from HUB\n([0-9]+)/([0-9]+) pool entries available\n([0-9]+) queued packets waiting, high water mark=([0-9]+)\n)");
    std::map<std::string, double> figures;
    for (std::sregex_iterator it(out.begin(), out.end(), report), end; it != end; ++it) {
        const std::smatch& m = *it;
        const auto n = [&m](int i) { return std::stod(m[i]); };
        figures = {{"ingestd_messages_received_total", n(1)},
                   {"discarded", n(2)},
                   {"ingestd_messages_forwarded_total", n(3)},
                   {"ingestd_collector_requests_total", n(4)},
                   {"ingestd_pool_entries{state=\"free\"}", n(5)},
                   {"ingestd_pool_size", n(6)},
                   {"ingestd_pool_entries{state=\"queued\"}", n(7)},
                   {"ingestd_queue_high_water_mark", n(8)}};
    }
    return figures;
}

// Every figure of the report, and link up as 1 or 0, must equal the file's sample; a missing
// sample reads as -1, which no count can equal.
bool metricsMatchReport(const Metrics& metrics, const std::map<std::string, double>& report,
                        bool linkUp, std::string& why) {
    std::ostringstream differences;
    const auto sample = [&metrics](const std::string& key) {
        const auto it = metrics.samples.find(key);
        return it == metrics.samples.end() ? -1.0 : it->second;
    };
    std::map<std::string, double> expected = report;
    expected["ingestd_collector_link_up"] = linkUp ? 1 : 0;
    for (const auto& [key, value] : expected) {
        // The report gives one discard count; the file splits it by cause, so the two are added
        // together.
        const double got = key == "discarded"
                               ? sample("ingestd_messages_discarded_total{cause=\"pool_empty\"}") +
                                     sample("ingestd_messages_discarded_total{cause=\"too_long\"}")
                               : sample(key);
        if (got != value) {
            differences << key << ": " << got << " in the file, " << value << " expected; ";
        }
    }
    // A parse error is reported in place of any differences.
    why = metrics.error.empty() ? differences.str() : metrics.error;
    // An empty report gives false even when nothing differs, so a test cannot pass without finding
    // a report.
    return why.empty() && !report.empty();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

std::vector<std::string> CapturedLog::lines(std::FILE* f, char*& buf, std::size_t& size) {
    // fflush brings buf and size up to date before they are read.
    std::fflush(f);
    return logLines(std::string(buf, size));
}

std::vector<std::string> CapturedLog::outLines() {
    return lines(out_, outBuf_, outSize_);
}
std::vector<std::string> CapturedLog::errLines() {
    return lines(err_, errBuf_, errSize_);
}

// A set createErrno fails only the next call, because exchange resets it to 0; otherwise
// descriptors are numbered upward from nextFd and kept in open, and every call is recorded in
// calls for the tests to compare.
int FakeOps::createSocket() {
    if (createErrno != 0) {
        errno = std::exchange(createErrno, 0);
        calls.push_back("create failed");
        return -1;
    }
    const int fd = nextFd++;
    open.insert(fd);
    calls.push_back("create " + std::to_string(fd));
    return fd;
}

// The call is recorded before the check, so a failing call shows in calls too; unlike createErrno,
// receiveBufferErrno stays set.
int FakeOps::setReceiveBuffer(int fd, int bytes) {
    calls.push_back("rcvbuf " + std::to_string(fd) + " " + std::to_string(bytes));
    if (receiveBufferErrno != 0) {
        errno = receiveBufferErrno;
        return -1;
    }
    return 0;
}

int FakeOps::subscribeEvents(int fd) {
    calls.push_back("subscribe " + std::to_string(fd));
    if (subscribeFails) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// Only ports listed in bindRefused fail, with EADDRINUSE.
int FakeOps::bindPort(int fd, std::uint16_t port) {
    calls.push_back("bind " + std::to_string(fd) + " " + std::to_string(port));
    if (bindRefused.count(port) != 0) {
        errno = EADDRINUSE;
        return -1;
    }
    return 0;
}

void FakeOps::listen(int fd) {
    calls.push_back("listen " + std::to_string(fd));
}

// Removes the descriptor from open; closing one that is not there is still recorded.
void FakeOps::close(int fd) {
    calls.push_back("close " + std::to_string(fd));
    open.erase(fd);
}

// Hands out the scripted reads in order and throws once they run out. At most size bytes are
// copied, but the scripted result is returned as it stands: 10 scripted bytes read with size 4
// copy 4, yet count stays 10.
Received ScriptedSource::next(std::uint8_t* dest, int size) {
    if (script.empty()) {
        throw std::runtime_error("read with nothing scripted");
    }
    Read r = std::move(script.front());
    script.pop_front();
    const std::size_t n = std::min(r.bytes.size(), static_cast<std::size_t>(size));
    std::copy_n(r.bytes.begin(), n, dest);
    return r.result;
}

Received ScriptedSource::receiveFull(int, std::uint8_t* dest, int size) {
    // Records where each full read was asked to write.
    fullDestinations.push_back(dest);
    return next(dest, size);
}

Received ScriptedSource::receivePlain(int, std::uint8_t* dest, int size) {
    ++plainCalls;
    return next(dest, size);
}

// A message's count is its byte length; its peer is fixed.
void ScriptedSource::message(std::vector<std::uint8_t> bytes, int stream) {
    Received r;
    r.count = static_cast<int>(bytes.size());
    r.streamId = stream;
    r.peer = *IpAddress::parse("10.1.2.3");
    script.push_back({r, std::move(bytes)});
}

// A notification carries no bytes; last sets the end-of-record flag.
void ScriptedSource::notification(int associationChange, bool last) {
    Received r;
    r.notification = true;
    r.associationChange = associationChange;
    r.endOfRecord = last;
    script.push_back({r, {}});
}

// A count of -1 stands for a failed read.
void ScriptedSource::failure() {
    Received r;
    r.count = -1;
    script.push_back({r, {}});
}

// length bytes of 0xEE; only the piece marked last ends the record.
void ScriptedSource::piece(std::size_t length, bool last) {
    Received r;
    r.count = static_cast<int>(length);
    r.peer = *IpAddress::parse("10.1.2.3");
    r.endOfRecord = last;
    script.push_back({r, std::vector<std::uint8_t>(length, 0xEE)});
}

// Returns 0 once nothing is left, as a closed connection does. A read never spans two chunks, and
// a chunk can take several reads: a 5-byte chunk read with length 3 gives 3 bytes, then 2.
ssize_t ScriptedChannel::receive(void* dest, std::size_t length) {
    if (incoming.empty()) {
        return 0;
    }
    std::vector<std::uint8_t>& chunk = incoming.front();
    const std::size_t n = std::min(length, chunk.size());
    std::copy_n(chunk.begin(), n, static_cast<std::uint8_t*>(dest));
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<long>(n));
    if (chunk.empty()) {
        incoming.pop_front();
    }
    return static_cast<ssize_t>(n);
}

// When interruptEverySecondSend is set, every second call fails with EINTR and sends nothing.
// sendLimit caps each call, and failAfterBytes, when not negative, caps the total: with 8 of 10
// sent, a 5-byte send takes 2 bytes, and the next call fails with ECONNRESET.
ssize_t ScriptedChannel::send(const void* source, std::size_t length) {
    ++sendCalls;
    if (interruptEverySecondSend != 0 && sendCalls % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    if (failAfterBytes >= 0 && static_cast<long>(sent.size()) >= failAfterBytes) {
        errno = ECONNRESET;
        return -1;
    }
    std::size_t n = std::min(length, sendLimit);
    if (failAfterBytes >= 0) {
        n = std::min(n, static_cast<std::size_t>(failAfterBytes) - sent.size());
    }
    const auto* p = static_cast<const std::uint8_t*>(source);
    sent.insert(sent.end(), p, p + n);
    return static_cast<ssize_t>(n);
}

int UdpListenerOps::createSocket() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int UdpListenerOps::setReceiveBuffer(int fd, int bytes) {
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int UdpListenerOps::bindPort(int fd, std::uint16_t port) {
    const sockaddr_in a = tallyx::test::socketAddress(port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

void UdpListenerOps::close(int fd) {
    ::close(fd);
}

// count is recvfrom's result, -1 on failure; the stream id is always 9, and the peer is the
// sender's IPv4 address.
Received UdpSource::receiveFull(int fd, std::uint8_t* dest, int size) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    Received r;
    r.count = static_cast<int>(::recvfrom(fd, dest, static_cast<std::size_t>(size), 0,
                                          reinterpret_cast<sockaddr*>(&from), &length));
    r.streamId = 9;
    r.peer = IpAddress::v4(from.sin_addr);
    return r;
}

// UDP has no partial reads, so a plain read is the same as a full one.
Received UdpSource::receivePlain(int fd, std::uint8_t* dest, int size) {
    return receiveFull(fd, dest, size);
}

namespace {

std::FILE* openSink() {
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink == nullptr) {
        throw std::runtime_error("can't open /dev/null");
    }
    return sink;
}

// Eight pool entries of 1464 bytes; the forwarding port is only parsed here, because the hub link
// is made directly to the collector.
Settings smallPool() {
    const char* argv[] = {"ingestd", "-forwardingport", "1", "-udpsocketbufsize",
                          "262144",  "-packetpoolsize", "8", "-maxpacketsize",
                          "1464"};
    return *parseArgs(9, argv);
}

// Throws if the socket cannot be made or the connection fails.
tallyx::UniqueFd connectTo(const hubsim::CollectorLink& collector) {
    tallyx::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = tallyx::test::socketAddress(collector.port());
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("can't connect to the collector");
    }
    return fd;
}

}  // namespace

// The initializers run in member order: log needs sink, pool needs settings and log, ports and hub
// share the pool's counters, and channel wraps daemonEnd's descriptor. collector is not in the
// list, so it is default-constructed, and connectTo can use its port only if it is declared before
// daemonEnd.
LoopbackParts::LoopbackParts(ListenerOps& ops, bool debug)
    : sink(openSink()),
      settings(smallPool()),
      log(sink, sink, debug),
      pool(settings, log),
      ports(ops, log, settings.udpsocketbufsize, pool.counters()),
      daemonEnd(connectTo(collector)),
      channel(daemonEnd.get()),
      hub(channel, log, pool.counters()) {
    // The connection already sits in the collector's backlog, so accepting after connect does not
    // block.
    if (!collector.accept(std::chrono::seconds(60))) {
        throw std::runtime_error("the collector saw no connection");
    }
    // Gives ports the descriptor of the link to the collector.
    ports.setHubSocket(daemonEnd.get());
}

LoopbackParts::~LoopbackParts() {
    // sink is a plain FILE pointer, so it must be closed here by hand.
    std::fclose(sink);
}

}  // namespace tallyx::ingestd::test
