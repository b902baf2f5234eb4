// Exporters to source addresses.
#include "flowplay/sources.hpp"

namespace tallyx::flowplay {

// An exporter keeps the source it was first given. A new exporter takes next_, and next_ then
// moves one address on. If next_ is empty, the exporter is kept in unplaced_ and null is returned.
const IpAddress* Sources::of(const IpAddress& exporter) {
    if (const auto known = byExporter_.find(exporter); known != byExporter_.end()) {
        return &known->second;
    }
    if (!next_) {
        unplaced_ = exporter;
        return nullptr;
    }
    const IpAddress* source = &byExporter_.emplace(exporter, *next_).first->second;
    next_ = next_->plus(1);
    return source;
}

}  // namespace tallyx::flowplay
