// Every exporter the recorder has heard from, found by address in constant time: its datafile,
// the datagrams it has still to give, and its place among a bounded number of open datafiles.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tallyx/ip_address.hpp"
#include "tallyx/unique_fd.hpp"

namespace tallyx::flowrec {

// A datafile stays open while its exporter is among the most recently heard; the least recently
// heard is closed when another needs the room, and opened again for appending when its exporter
// speaks again. So neither the descriptors nor the buffers grow with the exporters, and the cost
// of a datagram does not either.
class Exporters {
  public:
    // Datafiles go into `directory`, `count` datagrams per exporter (negative: no end), at most
    // `maxOpen` (at least 1) open at once.
    Exporters(const char* program, std::string directory, std::int64_t count, std::size_t maxOpen);
    Exporters(const Exporters&) = delete;
    Exporters& operator=(const Exporters&) = delete;
    ~Exporters();

    // What became of a datagram given to record().
    enum class Recorded {
        record,   // written to the datafile; count it with counted()
        dropped,  // the exporter has given its count already: dropped without a word
        failed,   // the message was written; the recorder finishes with status 1
    };
    // Writes the record of a datagram (fixed size, or length-prefixed for version 9 when
    // recordSize is 0) to its exporter's datafile. A new exporter's folder is made sure of and
    // its datafile opened first.
    Recorded record(const IpAddress& exporter, std::span<const std::uint8_t> datagram,
                    std::size_t recordSize);
    // The datagram record() took last counts: the exporter has one fewer to give, and its
    // datafile is closed once it has given them all. True when every exporter heard from has.
    bool counted();

    // Closes every datafile and writes, in the order the exporters were first heard, how many
    // datagrams each gave in this run, or why its datafile could not be closed. False when one
    // could not be.
    bool finish(std::FILE* err);

  private:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    struct Exporter {
        IpAddress address;
        std::int64_t toRecord;  // wide enough that a negative count never wraps
        UniqueFd file;          // while open
        // While open, the records not yet written, when it has a buffer of its own.
        std::uint8_t* buffer = nullptr;
        std::uint32_t buffered = 0;
        // Neighbours among the open datafiles, from the least recently used to the most.
        std::uint32_t older = kNone;
        std::uint32_t newer = kNone;
        int closeError = 0;  // why its datafile could not be closed, if it could not
    };

    // The exporter's index, or kNone for an exporter not heard from yet.
    std::uint32_t find(const IpAddress& address) const;
    // A new exporter with its datafile open; kNone after the message, and then not kept.
    std::uint32_t add(const IpAddress& address);
    // Holds the datafiles' folder open while its name names a folder, `st` being what the name
    // is now.
    void holdFolder(const struct stat& st);
    // Its datafile open, as the most recently used; false after the message.
    bool open(std::uint32_t i);
    // Writes what its buffer holds; false with errno set when the write failed.
    bool flush(Exporter& e);
    // Closes its datafile, its buffer written first; false (and its closeError set) when either
    // failed.
    bool close(std::uint32_t i);
    void unlink(std::uint32_t i);
    const std::string& path(std::uint32_t i);

    const char* program_;
    std::string directory_;
    UniqueFd folder_;  // the datafiles' folder, while its name names it
    dev_t folderDevice_ = 0;
    ino_t folderInode_ = 0;
    std::int64_t count_;
    std::size_t maxOpen_;
    std::vector<Exporter> exporters_;  // in the order first heard
    std::unordered_map<IpAddress, std::uint32_t, IpAddressHash> index_;
    std::size_t incomplete_ = 0;  // exporters with datagrams still to give
    std::uint32_t last_ = kNone;  // the exporter of the last datagram
    std::size_t openCount_ = 0;
    std::uint32_t oldest_ = kNone;
    std::uint32_t newest_ = kNone;
    // Buffers of datafiles that closed, for the next to open; a bounded number is ever made, and
    // datafiles opened while all are in use write each record at once.
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
    std::vector<std::uint8_t*> freeBuffers_;
    // A record on its way to a datafile without a buffer.
    std::unique_ptr<std::uint8_t[]> scratch_;
    std::string path_;  // the last datafile name made
};

}  // namespace tallyx::flowrec
