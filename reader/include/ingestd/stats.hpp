// The statistics thread: a report of the counters every interval, reading atomics only.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ingestd/metrics.hpp"
#include "ingestd/pool.hpp"

namespace tallyx::ingestd {

class StatsThread {
  public:
    // Starts the thread; its first report comes one interval after now. Each report goes to `out`,
    // to the service's status line and, when there is one, to the metrics file.
    StatsThread(int intervalSeconds, const PacketPool& pool, std::FILE* out,
                MetricsFile* metrics = nullptr);
    // The daemon never stops it; in-process users do, and wait for it.
    ~StatsThread();
    StatsThread(const StatsThread&) = delete;
    StatsThread& operator=(const StatsThread&) = delete;

  private:
    void statsThread();

    const int interval_;
    const PacketPool& pool_;
    std::FILE* out_;
    MetricsFile* metrics_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tallyx::ingestd
