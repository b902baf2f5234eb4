// Any command line through each program's option reading: the input is the command line with its
// words ended by zero bytes, the first naming the program. A reading ends in settings that keep
// the program's documented bounds, or in the usage text; nothing is read outside a word.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "flowplay/options.hpp"
#include "flowprint/flowprint.hpp"
#include "flowrate/flowrate.hpp"
#include "flowrec/recorder.hpp"
#include "hubsim/hubsim.hpp"
#include "ingestd/settings.hpp"
#include "pktsynth/options.hpp"
#include "sctpsend/sender.hpp"

namespace {

void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The words of a command line, each a copy of exactly its own bytes and its end, in writable
// storage (getopt may reorder them).
class CommandLine {
  public:
    // Each zero byte ends a word, so "a\0\0b" gives "a", "", "b". A last word with no zero after
    // it is kept only if it is not empty. Input past the 64th word is dropped.
    CommandLine(const std::uint8_t* data, std::size_t size) {
        std::string word;
        for (std::size_t i = 0; i < size && words_.size() < kMostWords; ++i) {
            if (data[i] == 0) {
                words_.push_back(word);
                word.clear();
            } else {
                word.push_back(static_cast<char>(data[i]));
            }
        }
        if (!word.empty() && words_.size() < kMostWords) {
            words_.push_back(word);
        }
        // The pointers are taken only once every word is in place. Growing words_ later could move
        // a short string's bytes and leave argv pointing at the old place.
        for (std::string& w : words_) {
            pointers_.push_back(w.data());
        }
        // As with a real argv, argv[argc] is null.
        pointers_.push_back(nullptr);
    }

    // This needs at least one word; the entry point returns earlier when argc is 0.
    const std::string& program() const { return words_.front(); }
    bool anyWordHas(char c) const {
        for (const std::string& w : words_) {
            if (w.find(c) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

  private:
    static constexpr std::size_t kMostWords = 64;
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

void ingestd(CommandLine& line) {
    const auto s = tallyx::ingestd::parseArgs(line.argc(), line.argv());
    if (!s) {
        return;
    }
    // The bounds every accepted ingestd setting must keep; a null result, such as after the usage
    // text, is not checked.
    require(s->forwardingport >= 0 && s->udpsocketbufsize >= 0 && s->packetpoolsize >= 0 &&
            s->maxpacketsize >= 0);
    // Each warning level sits at or below its cancel level. Percentages are capped at 100, and
    // packet counts at the pool size.
    require(s->poolUsageWarningPercentEntries_ <= s->cancelPoolUsageWarningPercentEntries_ &&
            s->cancelPoolUsageWarningPercentEntries_ <= 100);
    require(s->poolUsageWarningNumPackets_ <= s->cancelPoolUsageWarningNumPackets_ &&
            s->cancelPoolUsageWarningNumPackets_ <= static_cast<std::uint32_t>(s->packetpoolsize));
}

void hubsim(CommandLine& line) {
    const auto s = tallyx::hubsim::parseArgs(line.argc(), line.argv());
    if (!s) {
        return;
    }
    // The port fits in 16 bits, and count and rate are not negative.
    require(s->port >= 0 && s->port <= 65535 && s->count >= 0 && s->rate >= 0);
}

void sctpsend(CommandLine& line) {
    const auto s = tallyx::sctpsend::parseArgs(line.argc(), line.argv());
    if (!s) {
        return;
    }
    // At least one port and 1 to 1000 associations are required.
    require(s->port >= 1 && s->port <= 65535 && s->count >= 0 && s->assocs >= 1 &&
            s->assocs <= 1000 && s->rate >= 0);
    // A version 9 run needs a file name, and there is always at least one size and one stream.
    require(!s->sizes.empty() && !s->streams.empty() && (!s->version9 || !s->file.empty()));
    for (const int size : s->sizes) {
        // 1 << 20 is 1048576 bytes.
        require(size >= 0 && size <= 1 << 20);
    }
    for (const int stream : s->streams) {
        require(stream >= 0 && stream <= 65534);
    }
}

void flowplay(CommandLine& line) {
    tallyx::flowplay::Settings s;
    if (!tallyx::flowplay::parseOptions(line.argc(), line.argv(), s)) {
        return;
    }
    // A run needs a destination, a datafile and a port.
    require(!s.destination.empty() && !s.datafile.empty() && s.port != 0);
    require(s.delay != 0 && s.burst != 0 && s.sendBuffer != 0);
    // A factor of 0 is allowed. Any other factor must be finite and above zero, so NaN and
    // infinity are refused.
    require(s.factor == 0 || (std::isfinite(s.factor) && s.factor > 0));
}

void flowprint(CommandLine& line) {
    tallyx::flowprint::Settings s;
    if (!tallyx::flowprint::parseOptions(line.argc(), line.argv(), s)) {
        return;
    }
    // A filter is kept only together with a capture file.
    require(s.port != 0 && s.socketBuffer != 0 && (s.filter.empty() || !s.captureFile.empty()));
}

void flowrate(CommandLine& line) {
    tallyx::flowrate::Settings s;
    if (!tallyx::flowrate::parseOptions(line.argc(), line.argv(), s)) {
        return;
    }
    require(s.port != 0 && s.count != 0 && s.socketBuffer != 0);
}

void flowrec(CommandLine& line) {
    tallyx::flowrec::Settings s;
    if (!tallyx::flowrec::parseOptions(line.argc(), line.argv(), s)) {
        return;
    }
    require(s.port != 0 && s.count != 0 && s.socketBuffer != 0);
}

// Template files are read while the options are: only names without a folder, so that nothing but
// the working folder's own files is read (no device, no pipe; the template reader has a target of
// its own).
void pktsynth(CommandLine& line) {
    // Any word with a slash skips the whole line, not only a template name. This happens before
    // parsing, so no path is ever opened.
    if (line.anyWordHas('/')) {
        return;
    }
    using tallyx::pktsynth::Outcome;
    tallyx::pktsynth::Settings s;
    const Outcome parsed = tallyx::pktsynth::parseOptions(line.argc(), line.argv(), s);
    // An error outcome from option reading always carries a message.
    require(parsed.kind() != Outcome::Kind::error || !parsed.text().empty());
    if (!parsed.done()) {
        return;
    }
    const Outcome checked = tallyx::pktsynth::checkSettings(s);
    // checkSettings never asks for the usage text; each of its refusals must carry a message.
    require(checked.kind() != Outcome::Kind::usage);
    if (!checked.done()) {
        require(!checked.text().empty());
        return;
    }
    require(s.port != 0 && s.packets != 0 && s.burst != 0 && s.intervalMs != 0 &&
            s.UniqueRecordCount != 0 && s.sendBufferSize != 0);
    // Only versions 1, 5, 7, 8 and 9 survive the check.
    require(s.Version == 1 || s.Version == 5 || s.Version == 7 || s.Version == 8 || s.Version == 9);
    require(s.Version != 8 || (s.aggType >= 1 && s.aggType <= 14));
    // Version 9 needs exactly one of a data template and an option template, never both or
    // neither.
    require(s.Version != 9 || (s.v9TemplateSpecified != 0) != (s.v9OptionTemplateSpecified != 0));
    // The exporter count is optional; when it is given, it lies from 1 to kMaxExporters.
    require(!s.exporters || (*s.exporters >= 1 && *s.exporters <= tallyx::pktsynth::kMaxExporters));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CommandLine line(data, size);
    // An empty input, or one with no words, names no program.
    if (line.argc() == 0) {
        return 0;
    }
    struct Program {
        const char* name;
        void (*read)(CommandLine&);
    };
    static constexpr Program kPrograms[] = {
        {"ingestd", ingestd},   {"hubsim", hubsim},       {"sctpsend", sctpsend},
        {"flowplay", flowplay}, {"flowprint", flowprint}, {"flowrate", flowrate},
        {"flowrec", flowrec},   {"pktsynth", pktsynth},
    };
    // The names are distinct, so at most one reader runs. An unknown first word runs none.
    for (const Program& p : kPrograms) {
        if (line.program() == p.name) {
            p.read(line);
        }
    }
    return 0;
}
