// Stand-ins for the system around the daemon's parts: a log that keeps its lines, listening
// sockets that are only numbers, scripted reads from listening sockets, a scripted collector link.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "hubsim/link.hpp"
#include "ingestd/hub.hpp"
#include "ingestd/log.hpp"
#include "ingestd/pool.hpp"
#include "ingestd/ports.hpp"
#include "ingestd/settings.hpp"
#include "tallyx/unique_fd.hpp"

namespace tallyx::ingestd::test {

// Splits text into lines (without their newlines).
std::vector<std::string> splitLines(const std::string& text);

// True when the line starts with the daemon's time prefix, "[" + a ctime text + "] ".
bool hasTimePrefix(const std::string& line);

// The daemon's log lines in the text without their time prefix. A line without the prefix is a
// test failure, unless `reportsToo` allows such lines (the statistics report); either way it is
// left out.
std::vector<std::string> logLines(const std::string& text, bool reportsToo = false);

// How many times `what` occurs in the text (overlapping ones included).
std::size_t occurrences(const std::string& text, const std::string& what);

// A metrics file read as the Prometheus text format: every line a "# HELP <name> <text>", a
// "# TYPE <name> <type>" or a sample "<name>{<label>="<value>",...} <value>"; names valid; each
// metric's TYPE (and HELP) once and before its samples; each sample once; the last line whole.
struct Metrics {
    std::map<std::string, double> samples;  // by name and labels as written: name{cause="x"}
    std::string error;                      // the first rule broken, with its line; empty: none
};
Metrics parseMetrics(const std::string& text);
// The whole file as text, and read as metrics.
std::string readText(const std::string& path);
Metrics readMetrics(const std::string& path);

// The figures of the last whole statistics report in the daemon's output under the names of the
// metrics file's samples; its discarded total, which the file gives by cause, as "discarded".
// Empty when the output holds no whole report.
std::map<std::string, double> lastReport(const std::string& out);

// True when the metrics show every figure of the report (the discarded total as the sum of its
// causes) and the link in the given state; otherwise false, with what differs in `why`.
bool metricsMatchReport(const Metrics& metrics, const std::map<std::string, double>& report,
                        bool linkUp, std::string& why);

// A log whose two streams are kept in memory.
class CapturedLog {
  public:
    explicit CapturedLog(bool debug = false);
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    const Log& log() const { return log_; }
    // The lines written so far, each checked for the time prefix and given without it.
    std::vector<std::string> outLines();
    std::vector<std::string> errLines();

  private:
    std::vector<std::string> lines(std::FILE* f, char*& buf, std::size_t& size);

    char* outBuf_ = nullptr;
    char* errBuf_ = nullptr;
    std::size_t outSize_ = 0, errSize_ = 0;
    std::FILE* out_;
    std::FILE* err_;
    Log log_;
};

// Listening-socket calls that hand out numbers from 100 and record what was done.
class FakeOps : public ListenerOps {
  public:
    int createSocket() override;
    int setReceiveBuffer(int fd, int bytes) override;
    int subscribeEvents(int fd) override;
    int bindPort(int fd, std::uint16_t port) override;
    void listen(int fd) override;
    void close(int fd) override;

    std::vector<std::string> calls;  // "create 100", "bind 100 2055", "close 100", ...
    std::set<int> open;              // descriptors handed out and not closed
    int nextFd = 100;
    int createErrno = 0;         // the next create fails with this
    int receiveBufferErrno = 0;  // every receive buffer setting fails with this
    bool subscribeFails = false;
    std::set<std::uint16_t> bindRefused;  // ports whose bind fails with EADDRINUSE
};

// Reads that return what the test queued, in order; each call is recorded.
class ScriptedSource : public MessageSource {
  public:
    struct Read {
        Received result;
        std::vector<std::uint8_t> bytes;  // written at the destination (at most its size)
    };
    Received receiveFull(int fd, std::uint8_t* dest, int size) override;
    Received receivePlain(int fd, std::uint8_t* dest, int size) override;

    // A whole message of these bytes from 10.1.2.3 on the stream.
    void message(std::vector<std::uint8_t> bytes, int stream = 0);
    // A notification, or a piece of one (`last` marks its end), that says an association came up
    // (+1), ended (-1) or neither (0).
    void notification(int associationChange = 0, bool last = true);
    void failure();
    // A piece of a longer message; `last` marks its end.
    void piece(std::size_t length, bool last);

    std::deque<Read> script;
    std::vector<const std::uint8_t*> fullDestinations;
    int plainCalls = 0;

  private:
    Received next(std::uint8_t* dest, int size);
};

// A collector link whose incoming bytes arrive in the chunks given, and whose sends take at most
// `sendLimit` bytes a call, with the failures the test asks for.
class ScriptedChannel : public HubChannel {
  public:
    ssize_t receive(void* dest, std::size_t length) override;
    ssize_t send(const void* source, std::size_t length) override;

    std::deque<std::vector<std::uint8_t>> incoming;  // empty: the collector closed the link
    std::vector<std::uint8_t> sent;
    std::size_t sendLimit = SIZE_MAX;
    int interruptEverySecondSend = 0;  // nonzero: every other send fails with EINTR first
    long failAfterBytes = -1;          // once this many were sent, sends fail with ECONNRESET
    int sendCalls = 0;
};

// Listening sockets made of UDP sockets on 127.0.0.1: the event loop's real work without SCTP.
class UdpListenerOps : public ListenerOps {
  public:
    int createSocket() override;
    int setReceiveBuffer(int fd, int bytes) override;
    int subscribeEvents(int) override { return 0; }
    int bindPort(int fd, std::uint16_t port) override;
    void listen(int) override {}
    void close(int fd) override;
};

// One datagram per read, from stream 9; a longer datagram is cut to the room given.
class UdpSource : public MessageSource {
  public:
    Received receiveFull(int fd, std::uint8_t* dest, int size) override;
    Received receivePlain(int fd, std::uint8_t* dest, int size) override;
};

// The daemon's parts in-process: a pool of 8 entries of 1464 bytes, listening ports made with the
// given socket calls, and the link to a collector in the test over loopback; the log goes nowhere.
struct LoopbackParts {
    LoopbackParts(ListenerOps& ops, bool debug);
    ~LoopbackParts();
    LoopbackParts(const LoopbackParts&) = delete;
    LoopbackParts& operator=(const LoopbackParts&) = delete;

    std::FILE* sink;
    Settings settings;
    Log log;
    PacketPool pool;
    ListeningPorts ports;
    hubsim::CollectorLink collector;
    tallyx::UniqueFd daemonEnd;  // the daemon's end of the link
    SocketChannel channel;
    Hub hub;
};

}  // namespace tallyx::ingestd::test
