// The statistics thread, paced by absolute deadlines so that reports do not drift.
#include "ingestd/stats.hpp"

#include <chrono>
#include <ctime>

#include "ingestd/service_notify.hpp"

namespace tallyx::ingestd {

StatsThread::StatsThread(int intervalSeconds, const PacketPool& pool, std::FILE* out,
                         MetricsFile* metrics)
    : interval_(intervalSeconds), pool_(pool), out_(out), metrics_(metrics), thread_([this] {
          statsThread();
      }) {}

StatsThread::~StatsThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void StatsThread::statsThread() {
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        deadline += std::chrono::seconds(interval_);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_until(lock, deadline, [this] { return stop_; })) {
                return;
            }
        }
        // One reading for all three, so that they show the same figures.
        const StatsFigures figures = statsFigures(pool_);
        writeStatsReport(out_, figures, std::time(nullptr));
        notifyStatus(figures);
        if (metrics_ != nullptr) {
            metrics_->write(figures, true);
        }
    }
}

}  // namespace tallyx::ingestd
