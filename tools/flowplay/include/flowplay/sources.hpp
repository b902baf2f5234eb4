// The source address each exporter of a capture goes out from with -S: the given address for the
// first exporter heard, the next address for the next one, and so on, in order of first
// appearance.
#pragma once

#include <optional>
#include <unordered_map>

#include "tallyx/ip_address.hpp"

namespace tallyx::flowplay {

class Sources {
  public:
    explicit Sources(const IpAddress& first) : next_(first) {}

    // The source of this exporter (of either family), found in constant time; a new exporter
    // takes the next address of the run. Nullptr when the run has passed the last address of its
    // family, and then unplaced() is that exporter. Valid while the object lives.
    const IpAddress* of(const IpAddress& exporter);
    const IpAddress& unplaced() const { return unplaced_; }

  private:
    std::unordered_map<IpAddress, IpAddress, IpAddressHash> byExporter_;
    std::optional<IpAddress> next_;
    IpAddress unplaced_;
};

}  // namespace tallyx::flowplay
