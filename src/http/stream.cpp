// The gathered write of any stream.
#include "http/stream.hpp"

#include <cstring>

#include "base/buffer.hpp"

namespace frontd::http {

// Sums the piece sizes first, so that one buffer, filled in order, serves a single writeAll.
asio::awaitable<IoResult> Stream::writeGathered(std::span<const std::span<const char>> pieces) {
  size_t size = 0;
  for (std::span<const char> piece : pieces) size += piece.size();
  Buffer joined(size);
  char* to = joined.get();
  for (std::span<const char> piece : pieces) {
    // An empty span may have a null data(), which memcpy must not get even for zero bytes.
    if (piece.empty()) continue;
    std::memcpy(to, piece.data(), piece.size());
    to += piece.size();
  }
  // Awaited here so that joined outlives the write.
  co_return co_await writeAll(std::span<const char>(joined.get(), size));
}

}  // namespace frontd::http
