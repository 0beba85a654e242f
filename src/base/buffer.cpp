// Byte buffers for I/O.
#include "base/buffer.hpp"

#include <array>
#include <bit>

namespace frontd {

namespace {

constexpr size_t kSmallestPooled = 1024;
constexpr size_t kLargestPooled = 64 * 1024;
constexpr size_t kClasses = std::countr_zero(kLargestPooled / kSmallestPooled) + 1;
// The bytes of each size kept: enough for the buffers that a worker's concurrent requests free
// in a burst (each request in flight holds a few small ones), bounded so that a thread never
// holds more than 1 MiB of them. Small blocks, the numerous ones, are kept by the hundred.
constexpr size_t kKeptBytesPerClass = 128 * 1024;
constexpr size_t kMostKept = kKeptBytesPerClass / kSmallestPooled;

constexpr size_t keptFor(size_t sizeClass) {
  return kKeptBytesPerClass / (kSmallestPooled << sizeClass);
}

// The size class of a block, or kClasses when its size is not pooled.
size_t classOf(size_t size) {
  if (size < kSmallestPooled || size > kLargestPooled || !std::has_single_bit(size)) {
    return kClasses;
  }
  return std::countr_zero(size / kSmallestPooled);
}

// Set once the thread's cache is destroyed at thread exit, for buffers freed after it.
thread_local bool cacheGone = false;

class ThreadCache {
 public:
  ThreadCache() = default;
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  ~ThreadCache() {
    cacheGone = true;
    for (size_t c = 0; c < kClasses; ++c) {
      for (size_t i = 0; i < counts_[c]; ++i) delete[] kept_[c][i];
    }
  }

  char* take(size_t sizeClass) {
    return counts_[sizeClass] > 0 ? kept_[sizeClass][--counts_[sizeClass]] : nullptr;
  }
  bool keep(size_t sizeClass, char* block) {
    if (counts_[sizeClass] == keptFor(sizeClass)) return false;
    kept_[sizeClass][counts_[sizeClass]++] = block;
    return true;
  }

 private:
  std::array<std::array<char*, kMostKept>, kClasses> kept_{};
  std::array<size_t, kClasses> counts_{};
};

thread_local ThreadCache cache;

}  // namespace

Buffer::Buffer(size_t size) : size_(size) {
  size_t sizeClass = classOf(size);
  if (sizeClass < kClasses && !cacheGone) data_ = cache.take(sizeClass);
  if (!data_) data_ = new char[size];
}

void Buffer::reset() {
  if (!data_) return;
  size_t sizeClass = classOf(size_);
  if (sizeClass == kClasses || cacheGone || !cache.keep(sizeClass, data_)) delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace frontd
