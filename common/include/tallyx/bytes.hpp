// Network-order integer access and bounded byte readers and writers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tallyx {

inline std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline std::uint64_t be64(const std::uint8_t* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

// The writers swap the whole value and store it at once: written byte by byte, the stores of
// neighbouring fields get merged by the compiler into slow wide shifts instead of byte swaps.
inline void putBe16(std::uint8_t* p, std::uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap16(v);
    }
    std::memcpy(p, &v, sizeof v);
}

inline void putBe32(std::uint8_t* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap32(v);
    }
    std::memcpy(p, &v, sizeof v);
}

inline void putBe64(std::uint8_t* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap64(v);
    }
    std::memcpy(p, &v, sizeof v);
}

// An unsigned value of 0 to 8 bytes, most significant byte first (0 bytes read as 0).
inline std::uint64_t beN(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Writes the low n bytes of v (0 to 8), most significant first.
inline void putBeN(std::uint8_t* p, std::size_t n, std::uint64_t v) {
    for (std::size_t i = n; i > 0; --i) {
        p[i - 1] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// A cursor over received bytes: every read checks what is left first and fails without moving.
class ByteReader {
  public:
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    bool has(std::size_t n) const { return n <= remaining(); }

    bool u8(std::uint8_t& out) {
        if (!has(1)) {
            return false;
        }
        out = data_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& out) {
        if (!has(2)) {
            return false;
        }
        out = be16(data_.data() + pos_);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& out) {
        if (!has(4)) {
            return false;
        }
        out = be32(data_.data() + pos_);
        pos_ += 4;
        return true;
    }
    bool u64(std::uint64_t& out) {
        if (!has(8)) {
            return false;
        }
        out = be64(data_.data() + pos_);
        pos_ += 8;
        return true;
    }
    bool skip(std::size_t n) {
        if (!has(n)) {
            return false;
        }
        pos_ += n;
        return true;
    }
    bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
        if (!has(n)) {
            return false;
        }
        out = data_.subspan(pos_, n);
        pos_ += n;
        return true;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// A cursor over a caller's buffer: every write checks the room left first and fails without
// writing anything.
class ByteWriter {
  public:
    explicit ByteWriter(std::span<std::uint8_t> out) : out_(out) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return out_.size() - pos_; }
    std::span<const std::uint8_t> written() const { return out_.first(pos_); }

    bool u8(std::uint8_t v) {
        if (remaining() < 1) {
            return false;
        }
        out_[pos_++] = v;
        return true;
    }
    bool u16(std::uint16_t v) {
        if (remaining() < 2) {
            return false;
        }
        putBe16(out_.data() + pos_, v);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t v) {
        if (remaining() < 4) {
            return false;
        }
        putBe32(out_.data() + pos_, v);
        pos_ += 4;
        return true;
    }
    bool u64(std::uint64_t v) {
        if (remaining() < 8) {
            return false;
        }
        putBe64(out_.data() + pos_, v);
        pos_ += 8;
        return true;
    }
    bool uN(std::size_t n, std::uint64_t v) {
        if (remaining() < n) {
            return false;
        }
        putBeN(out_.data() + pos_, n, v);
        pos_ += n;
        return true;
    }
    bool zeros(std::size_t n) {
        if (remaining() < n) {
            return false;
        }
        std::memset(out_.data() + pos_, 0, n);
        pos_ += n;
        return true;
    }
    bool bytes(std::span<const std::uint8_t> b) {
        if (remaining() < b.size()) {
            return false;
        }
        if (!b.empty()) {
            std::memcpy(out_.data() + pos_, b.data(), b.size());
        }
        pos_ += b.size();
        return true;
    }

  private:
    std::span<std::uint8_t> out_;
    std::size_t pos_ = 0;
};

}  // namespace tallyx
