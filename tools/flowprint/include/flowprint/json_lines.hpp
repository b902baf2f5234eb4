// flowprint's JSON lines: each datagram as one JSON object on a line of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tallyx/ip_address.hpp"
#include "tallyx/json.hpp"
#include "tallyx/received.hpp"

namespace tallyx::flowprint {

// Where and when a datagram came from.
struct Origin {
    IpAddress exporter;
    std::uint16_t port = 0;
    // The kernel's arrival time, or the capture's time stamp, in nanoseconds since the epoch.
    std::int64_t timeNs = 0;
};

// The version 9 templates and option templates heard from each exporter and source id, so that
// the data flowsets after them, in the same packet or a later one, print their records. A
// template is stored when first heard or when its fields change; at most kMaxTemplates are kept,
// and data of a template beyond them prints without its records.
class V9Templates {
  public:
    struct Template {
        std::vector<std::pair<std::uint16_t, std::uint16_t>> fields;  // type and length, in order
        std::size_t scopes = 0;  // option templates: scopes first
        std::size_t recordSize = 0;
    };

    static constexpr std::size_t kMaxTemplates = 65536;

    // The fields of one template or option template record, just read from a packet.
    void remember(const IpAddress& exporter, std::uint32_t sourceId, std::uint16_t id,
                  std::span<const std::pair<std::uint16_t, std::uint16_t>> fields,
                  std::size_t scopes);
    const Template* find(const IpAddress& exporter, std::uint32_t sourceId, std::uint16_t id) const;

  private:
    struct Key {
        IpAddress exporter;
        std::uint32_t sourceId;
        std::uint16_t id;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    std::unordered_map<Key, Template, KeyHash> templates_;
};

// JSON lines are about twice the bytes of the text: the file they go to gets a buffer that many
// lines fill before it is written out (call before anything is written to it).
void bufferJsonLines(std::FILE* out);

// Writes datagrams as JSON lines: where they came from, and either the acknowledgment's fields
// (the version) or everything the text shows, by field name: the counters, every header field,
// the records' fields, for version 9 the flowsets with their templates and records.
class JsonLines {
  public:
    explicit JsonLines(std::FILE* out) : out_(out) {}

    // `exporter` is the origin's address as text.
    void acknowledgment(const Origin& origin, const char* exporter, const Received& d);
    void content(const Origin& origin, const char* exporter, Received& d,
                 std::int32_t datagramNumber, std::int32_t flowTotal);
    json::Writer& writer() { return out_; }

  private:
    void envelope(const Origin& origin, const char* exporter);
    void classicHeader(const Received& d);
    void classicRecords(Received& d);
    void v9Packet(const Origin& origin, std::span<const std::uint8_t> packet);
    // A template or option template flowset: its templates, remembered as they are read.
    void templateFlowset(const Origin& origin, std::uint32_t sourceId, bool options,
                         std::span<const std::uint8_t> body);
    void dataRecords(const V9Templates::Template& t, std::span<const std::uint8_t> body);

    json::Writer out_;
    V9Templates templates_;
    // Scratch for one template's fields while it is read.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> fields_;
};

}  // namespace tallyx::flowprint
