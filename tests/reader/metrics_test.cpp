// The metrics file in-process: every figure as Prometheus text, readable by others whatever the
// umask, replaced by renaming and never written in place, and a failure told once.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "ingestd/metrics.hpp"
#include "tallyx/test/net.hpp"
#include "tallyx/unique_fd.hpp"

namespace tallyx::ingestd {
namespace {

using test::CapturedLog;
using Lines = std::vector<std::string>;

// Every figure differs from the others, so that none can stand in another's place.
StatsFigures distinctFigures() {
    StatsFigures f;
    f.received = 11;
    f.discarded = 5;
    f.discardedPoolEmpty = 3;
    f.discardedTooLong = 2;
    f.forwarded = 7;
    f.wants = 13;
    f.highWaterMark = 17;
    f.associations = 19;
    f.free = 23;
    f.queued = 4;
    f.poolSize = 29;
    return f;
}

// The tests' reader of the format refuses what the format forbids, so that a file it takes is one.
TEST(MetricsChecker, RefusesWhatTheFormatForbids) {
    const std::string type = "# TYPE a_total counter\n";
    EXPECT_EQ(test::parseMetrics("# HELP a_total Things.\n" + type +
                                 "a_total 3\n# TYPE b gauge\nb{x=\"1\",y=\"a\\\"b\"} -2.5e3\n")
                  .error,
              "");
    for (const std::string& bad : std::vector<std::string>{
             "a_total 3\n" + type,                          // the sample before its TYPE
             type + "a_total 3",                            // the last line cut off
             type + "a_total 3\na_total 4\n",               // a sample twice
             type + type + "a_total 3\n",                   // a TYPE twice
             type + "a_total 3\n# TYPE a_total counter\n",  // a TYPE after the samples
             type + "a_total three\n",                      // no number
             type + "a_total{cause=pool} 3\n",              // a label value without quotes
             "# TYPE 9a gauge\n9a 1\n",                     // a name that starts with a digit
             "# TYPE a-b gauge\na-b 1\n",                   // a character no name has
             "# TYPE a sometimes\na 1\n",                   // no such type
             type + "a_total  3\n",                         // neither comment nor sample
         }) {
        EXPECT_NE(test::parseMetrics(bad).error, "") << bad;
    }
}

TEST(MetricsFile, HoldsEveryFigureAsPrometheusText) {
    tallyx::test::TempDir dir;
    CapturedLog log;
    MetricsFile file(dir.file("ingestd.prom"), log.log());
    for (const bool linkUp : {true, false}) {
        file.write(distinctFigures(), linkUp);
        const test::Metrics m = test::readMetrics(dir.file("ingestd.prom"));
        EXPECT_EQ(m.error, "");
        const std::map<std::string, double> expected{
            {"ingestd_messages_received_total", 11},
            {"ingestd_messages_discarded_total{cause=\"pool_empty\"}", 3},
            {"ingestd_messages_discarded_total{cause=\"too_long\"}", 2},
            {"ingestd_messages_forwarded_total", 7},
            {"ingestd_collector_requests_total", 13},
            {"ingestd_pool_entries{state=\"free\"}", 23},
            {"ingestd_pool_entries{state=\"queued\"}", 4},
            {"ingestd_pool_size", 29},
            {"ingestd_queue_high_water_mark", 17},
            {"ingestd_associations", 19},
            {"ingestd_collector_link_up", linkUp ? 1 : 0},
        };
        EXPECT_EQ(m.samples, expected);
    }
    EXPECT_EQ(log.errLines(), Lines{});
}

TEST(MetricsFile, IsReadableByOthersWhateverTheUmask) {
    tallyx::test::TempDir dir;
    CapturedLog log;
    MetricsFile file(dir.file("ingestd.prom"), log.log());
    const mode_t old = ::umask(077);
    file.write(distinctFigures(), true);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("ingestd.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// A reader of the file sees the old file or the new one, never one being written: the file's name
// only ever appears as the target of a rename, and what is written carries a name that the
// textfile collector passes over (it reads *.prom).
TEST(MetricsFile, IsReplacedByRenamingNeverWrittenInPlace) {
    tallyx::test::TempDir dir;
    CapturedLog log;
    MetricsFile file(dir.file("ingestd.prom"), log.log());
    file.write(distinctFigures(), false);
    const tallyx::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), dir.path().c_str(), IN_ALL_EVENTS), 0);
    for (int i = 0; i < 3; ++i) {
        file.write(distinctFigures(), true);
    }
    alignas(inotify_event) char buffer[16384];
    const ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    int renamedOnto = 0;
    for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        if (name == "ingestd.prom") {
            EXPECT_EQ(event->mask, static_cast<std::uint32_t>(IN_MOVED_TO))
                << std::hex << event->mask;
            ++renamedOnto;
        } else if (event->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
            EXPECT_FALSE(name.size() >= 5 && name.compare(name.size() - 5, 5, ".prom") == 0)
                << name;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    EXPECT_EQ(renamedOnto, 3);
}

TEST(MetricsFile, AFailureIsToldOnceUntilAWriteSucceedsAgain) {
    tallyx::test::TempDir dir;
    const std::string folder = dir.file("metrics");
    const std::string path = folder + "/ingestd.prom";
    CapturedLog log;
    MetricsFile file(path, log.log());
    const std::string warning =
        "warning, can't write metrics file " + path + ": No such file or directory";
    file.write(distinctFigures(), true);
    file.write(distinctFigures(), true);
    EXPECT_EQ(log.errLines(), Lines{warning});
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    file.write(distinctFigures(), true);
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove_all(folder);
    file.write(distinctFigures(), true);
    file.write(distinctFigures(), true);
    EXPECT_EQ(log.errLines(), (Lines{warning, warning}));
    EXPECT_EQ(log.outLines(), Lines{});
}

}  // namespace
}  // namespace tallyx::ingestd
