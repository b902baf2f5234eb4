// Small system helpers of the recorder and the player: an owned descriptor and the tools'
// number conversion.
#pragma once

namespace tallyx::flowtools {

// The standard atoi conversion (leading blanks, optional sign, decimal digits; 0 without digits),
// with an out-of-range value taken modulo 2^32 instead of being undefined.
int toInt(const char* text);

// Owns one descriptor and closes it at the end.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

}  // namespace tallyx::flowtools
