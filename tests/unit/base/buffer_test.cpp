// I/O buffers: blocks of the pooled sizes wait, on the thread that freed them, for the next
// buffer of their size. Each case runs on a thread of its own, whose cache starts empty.
#include "base/buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace frontd {
namespace {

TEST(Buffer, AFreedBlockWaitsForTheNextBufferOfItsSize) {
  for (size_t size : {size_t{1024}, size_t{16 * 1024}, size_t{64 * 1024}}) {
    SCOPED_TRACE(size);
    std::thread([size] {
      char* first = nullptr;
      {
        Buffer b(size);
        ASSERT_TRUE(b);
        EXPECT_EQ(b.size(), size);
        first = b.get();
      }
      // The cache holds the block, so the allocator cannot hand it out meanwhile, nor can a
      // buffer of another size take it.
      std::unique_ptr<char[]> raw(new char[size]);
      EXPECT_NE(raw.get(), first);
      Buffer other(size == 1024 ? 2048 : 1024);
      EXPECT_NE(other.get(), first);
      Buffer again(size);
      EXPECT_EQ(again.get(), first);
    }).join();
  }
}

TEST(Buffer, AThreadKeepsEightBlocksOfASize) {
  std::thread([] {
    std::vector<Buffer> many;
    for (int i = 0; i < 20; ++i) many.emplace_back(8192);
    std::vector<char*> blocks;
    for (const Buffer& b : many) blocks.push_back(b.get());
    many.clear();
    // Twelve went back to the allocator, which hands them (or others) out here; the eight the
    // cache kept come back below.
    std::vector<std::unique_ptr<char[]>> raw;
    for (int i = 0; i < 20; ++i) raw.emplace_back(new char[8192]);
    std::vector<Buffer> again;
    for (int i = 0; i < 8; ++i) {
      again.emplace_back(8192);
      EXPECT_NE(std::find(blocks.begin(), blocks.end(), again.back().get()), blocks.end()) << i;
    }
  }).join();
}

TEST(Buffer, MovesOwnershipAndResetEmpties) {
  Buffer a(4096);
  char* block = a.get();
  Buffer b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), block);
  a = std::move(b);
  EXPECT_EQ(a.get(), block);
  EXPECT_EQ(a.size(), 4096u);
  a.reset();
  EXPECT_FALSE(a);
  EXPECT_EQ(a.size(), 0u);
}

}  // namespace
}  // namespace frontd
