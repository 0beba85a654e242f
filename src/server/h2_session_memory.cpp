// The allocator of HTTP/2 sessions.
#include "server/h2_session_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace frontd::server {

namespace {

// nghttp2's frame buffer: a frame header, a padding length and the largest payload of a
// frame that the peer has not raised its SETTINGS_MAX_FRAME_SIZE for. Larger frames take
// further buffers of the session's own.
constexpr size_t kFrameBufferBytes = 9 + 1 + 16384;

struct FreeBlock {
  void operator()(void* p) const { std::free(p); }
};
thread_local std::unique_ptr<void, FreeBlock> workerFrameBuffer;

H2SessionMemory& memoryOf(void* self) { return *static_cast<H2SessionMemory*>(self); }

}  // namespace

H2SessionMemory::H2SessionMemory() : mem_{this, allocate, release, allocateZeroed, reallocate} {}

void* H2SessionMemory::allocate(size_t size, void* self) {
  H2SessionMemory& m = memoryOf(self);
  if (m.creating_ && m.shared_ == nullptr && size == kFrameBufferBytes) {
    if (!workerFrameBuffer) workerFrameBuffer.reset(std::malloc(kFrameBufferBytes));
    m.shared_ = workerFrameBuffer.get();
    m.sharedSize_ = size;
    if (m.shared_) return m.shared_;
  }
  return std::malloc(size);
}

void H2SessionMemory::release(void* ptr, void* self) {
  if (ptr != nullptr && ptr == memoryOf(self).shared_) return;
  std::free(ptr);
}

void* H2SessionMemory::allocateZeroed(size_t count, size_t size, void*) {
  return std::calloc(count, size);
}

// nghttp2 takes its buffers with realloc(nullptr, size), the frame buffer too.
void* H2SessionMemory::reallocate(void* ptr, size_t size, void* self) {
  H2SessionMemory& m = memoryOf(self);
  if (ptr == nullptr) return allocate(size, self);
  if (ptr != m.shared_) return std::realloc(ptr, size);
  // The shared buffer grows into one of the session's own.
  void* own = std::malloc(size);
  if (own) std::memcpy(own, ptr, std::min(size, m.sharedSize_));
  return own;
}

}  // namespace frontd::server
