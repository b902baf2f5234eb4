// The file the player is given: a recorded datafile or a pcap or pcapng capture, told apart by
// its first bytes without losing them, so that pipes work as well as files.
#pragma once

#include "tallyx/capture/reader.hpp"
#include "tallyx/unique_file.hpp"

namespace tallyx::flowplay {

struct Input {
    capture::FileKind kind = capture::FileKind::datafile;
    // Reads the file from its first byte.
    UniqueFile file;
};

// Looks at the first bytes of an open file. A datafile starts with a zero byte (or is empty), and
// is handed back as it is, untouched; anything else is read ahead, and handed back behind a stream
// that gives those bytes again before the rest.
Input identify(UniqueFile file);

}  // namespace tallyx::flowplay
