// The bodies of a back-end's final reply.
#include "client/reply_body.hpp"

#include <algorithm>

#include <asio/error.hpp>

namespace frontd::client {

asio::awaitable<http::IoResult> SwitchedBody::readSome(std::span<char> buf) {
  if (earlyTaken_ < early_.size()) {
    size_t n = std::min(buf.size(), early_.size() - earlyTaken_);
    std::copy_n(early_.data() + earlyTaken_, n, buf.data());
    earlyTaken_ += n;
    co_return http::IoResult{std::error_code(), n};
  }
  std::shared_ptr<Exchange> exchange = exchange_;
  http::IoResult got = co_await exchange->connection().readSome(buf);
  if (exchange->canceled()) got.ec = asio::error::operation_aborted;
  co_return got;
}

asio::awaitable<http::IoResult> SwitchedBody::writeAll(std::span<const char> data) {
  std::shared_ptr<Exchange> exchange = exchange_;
  http::IoResult put = co_await exchange->connection().writeAll(data);
  if (exchange->canceled()) put.ec = asio::error::operation_aborted;
  co_return put;
}

asio::awaitable<std::error_code> SwitchedBody::waitReadable() {
  if (earlyTaken_ < early_.size()) co_return std::error_code();
  std::shared_ptr<Exchange> exchange = exchange_;
  co_return co_await exchange->connection().waitReadable();
}

}  // namespace frontd::client
