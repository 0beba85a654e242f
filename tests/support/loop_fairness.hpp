// Whether reads that never wait still let a worker's event loop run its other handlers: the
// streams' budget of operations completed at once.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "http/stream.hpp"

namespace frontd::testing {

// Reads `left` bytes from `stream` in 1 KiB reads, with a handler posted before the first, and
// gives how many reads had completed when that handler ran: -1 when it had not run by the last
// read, or a read failed. The handler's state is shared, so that it may run after this returns.
inline asio::awaitable<int> readsBeforePostedHandler(asio::io_context& io, http::Stream& stream,
                                                     size_t left) {
  auto reads = std::make_shared<int>(0);
  auto readsWhenPostedRan = std::make_shared<int>(-1);
  asio::post(io, [reads, readsWhenPostedRan] { *readsWhenPostedRan = *reads; });
  std::vector<char> buf(1024);
  while (left > 0) {
    http::IoResult r = co_await stream.readSome(buf);
    if (r.ec) co_return -1;
    left -= std::min(left, r.n);
    ++*reads;
  }
  co_return *readsWhenPostedRan;
}

}  // namespace frontd::testing
