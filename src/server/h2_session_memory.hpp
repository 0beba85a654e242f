// The allocator of an HTTP/2 connection's nghttp2 session.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>

namespace frontd::server {

// A session keeps a frame buffer of about 16 KiB for its whole life, into which it serializes
// each frame it sends. What the buffer holds matters only from a frame's serialization in
// nghttp2_session_mem_send until its caller has copied the frame out, which the connection's
// writer does before anything else runs on the worker (H2Connection::gatherOutput). So the
// sessions of one worker thread share one such buffer, and an idle connection keeps none of
// its own. Everything else the session allocates is its own, from malloc.
//
// Made on the worker that runs the session; the session must be created inside
// creating(), so that the buffer it asks for first at that size is the frame buffer.
class H2SessionMemory {
 public:
  H2SessionMemory();
  H2SessionMemory(const H2SessionMemory&) = delete;
  H2SessionMemory& operator=(const H2SessionMemory&) = delete;

  nghttp2_mem* mem() { return &mem_; }

  // Marks the session's creation: the frame buffer is handed out only meanwhile.
  class Creating {
   public:
    explicit Creating(H2SessionMemory& memory) : memory_(memory) { memory_.creating_ = true; }
    ~Creating() { memory_.creating_ = false; }
    Creating(const Creating&) = delete;
    Creating& operator=(const Creating&) = delete;

   private:
    H2SessionMemory& memory_;
  };

 private:
  static void* allocate(size_t size, void* self);
  static void release(void* ptr, void* self);
  static void* allocateZeroed(size_t count, size_t size, void* self);
  static void* reallocate(void* ptr, size_t size, void* self);

  nghttp2_mem mem_;
  bool creating_ = false;
  void* shared_ = nullptr;  // the worker's frame buffer, once this session holds it
  size_t sharedSize_ = 0;
};

}  // namespace frontd::server
