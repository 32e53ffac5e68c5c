#pragma once
// Sole owner of a file descriptor: closes it on destruction, moves but never copies.

#include <unistd.h>

#include <utility>

namespace zembo::io {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int descriptor) noexcept : fd(descriptor) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  /// The descriptor, or -1 when none is held.
  int get() const noexcept { return fd; }
  bool valid() const noexcept { return fd >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  /// Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd, -1); }

  /// Closes the held descriptor and holds `other` instead.
  void reset(int other = -1) noexcept {
    const int old = std::exchange(fd, other);
    if (old >= 0) {
      ::close(old);
    }
  }

 private:
  int fd = -1;
};

}  // namespace zembo::io
