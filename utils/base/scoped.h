#ifndef TARN_UTILS_BASE_SCOPED_H_
#define TARN_UTILS_BASE_SCOPED_H_

// The one ownership idiom for C resources: a descriptor in ScopedFd, any
// pointer handle in CHandle with the C function that frees it.

#include <unistd.h>

#include <memory>
#include <utility>

namespace utils {

// Calls `Free` on a non-null pointer; the deleter of CHandle.
template <auto Free>
struct CFree {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

// A C handle owned like a unique_ptr: CHandle<CURL, curl_easy_cleanup>.
template <typename T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

// Owns a file descriptor; -1 holds none.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) noexcept : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what it holds (errors of close are of no use here) and takes `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace utils

#endif  // TARN_UTILS_BASE_SCOPED_H_
