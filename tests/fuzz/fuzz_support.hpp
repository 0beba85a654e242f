// What the fuzz targets share: choices read off the front of an input, an in-memory stream that
// gives its bytes in pieces, and running a task to its end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "http/stream.hpp"
#include "run_task.hpp"

namespace frontd::fuzz {

// The fuzzer's bytes, consumed from the front: small choices first, the payload after. Reads
// past the end give zeros and empty texts, so every input, however short, is a valid script.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return text_.empty(); }

  uint8_t byte() {
    if (text_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(text_.front());
    text_.remove_prefix(1);
    return b;
  }
  // A big-endian number of n bytes (n at most 8).
  uint64_t number(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | byte();
    return v;
  }
  // The next n bytes, or all that is left.
  std::string_view take(size_t n) {
    std::string_view t = text_.substr(0, n);
    text_.remove_prefix(t.size());
    return t;
  }
  std::string_view rest() { return take(text_.size()); }

 private:
  std::string_view text_;
};

// How a stream hands its input over: every read gives at most `piece` bytes, so the same input
// meets the parser whole or cut at every boundary the fuzzer picks. From one choice byte: 0 is
// "as much as the reader asks for", anything else that many bytes.
inline size_t pieceSize(uint8_t choice) { return choice == 0 ? SIZE_MAX : choice; }

// A client or back-end connection in memory: reads give the input in pieces and then the end
// of input (eof); writes are dropped. After close() every operation fails. Each
// read lets the other tasks of the context run first, as a read that waits on a socket would:
// otherwise a reader whose reads never suspend would take all input before anyone answers.
class MemoryStream final : public http::Stream {
 public:
  MemoryStream(std::string_view input, size_t piece) : input_(input), piece_(piece) {}

  asio::awaitable<http::IoResult> readSome(std::span<char> buf) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (closed_) co_return http::IoResult{asio::error::bad_descriptor, 0};
    if (input_.empty()) co_return http::IoResult{asio::error::eof, 0};
    size_t n = std::min({buf.size(), piece_, input_.size()});
    std::memcpy(buf.data(), input_.data(), n);
    input_.remove_prefix(n);
    co_return http::IoResult{{}, n};
  }
  asio::awaitable<http::IoResult> writeAll(std::span<const char> data) override {
    if (closed_ || sendShut_) co_return http::IoResult{asio::error::bad_descriptor, 0};
    co_return http::IoResult{{}, data.size()};
  }
  asio::awaitable<std::error_code> waitReadable() override {
    co_return closed_ ? std::error_code(asio::error::bad_descriptor) : std::error_code();
  }
  void shutdownSend() override { sendShut_ = true; }
  void close() override { closed_ = true; }

 private:
  std::string_view input_;
  size_t piece_;
  bool sendShut_ = false;
  bool closed_ = false;
};

using frontd::testing::runTask;

}  // namespace frontd::fuzz
