// Byte buffers for I/O, recycled per thread.
#pragma once

#include <cstddef>
#include <utility>

namespace frontd {

// An owned block of uninitialised bytes. Blocks of the common I/O sizes (powers of two from
// 1 KiB to 64 KiB) are kept for reuse by the thread that frees them, a few of each size: a
// forwarded request takes and frees several such buffers, and a block of a few KiB costs
// glibc's allocator far more than a small one (it consolidates its fast bins first).
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t size);
  Buffer(Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Buffer() { reset(); }

  char* get() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Gives the block back; the buffer is then empty.
  void reset();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace frontd
