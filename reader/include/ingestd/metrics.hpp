// The counters as metrics for node_exporter's textfile collector: the Prometheus text format, in
// a file that is replaced whole and never written in place.
#pragma once

#include <string>

#include "ingestd/log.hpp"
#include "ingestd/pool.hpp"

namespace tallyx::ingestd {

class MetricsFile {
  public:
    // Each write goes first to a temporary file beside the path, "." + its name + ".tmp", which
    // the textfile collector (it reads *.prom) passes over.
    MetricsFile(const std::string& path, const Log& log);

    // The figures and the state of the collector link as the whole file, readable by everyone
    // (the collector of metrics runs as a user of its own), renamed over the path. A failure is
    // written to standard error once, until a write succeeds again.
    void write(const StatsFigures& figures, bool linkUp);

  private:
    bool tryWrite(const StatsFigures& figures, bool linkUp);

    std::string path_;
    std::string temporary_;
    const Log& log_;
    bool failing_ = false;
};

}  // namespace tallyx::ingestd
