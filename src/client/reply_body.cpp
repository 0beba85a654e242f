// The bodies of a back-end's final reply.
#include "client/reply_body.hpp"

#include <algorithm>

#include "client/body_error.hpp"

namespace frontd::client {

namespace {

// A connection with bytes already read off it, which its reads give first; then it passes
// everything through. The bytes' storage goes once they are read.
class EarlyBytesFirst final : public http::Stream {
 public:
  EarlyBytesFirst(std::unique_ptr<http::Stream> conn, std::string early)
      : conn_(std::move(conn)), early_(std::move(early)) {}

  asio::awaitable<http::IoResult> readSome(std::span<char> buf) override {
    if (taken_ < early_.size()) {
      size_t n = std::min(buf.size(), early_.size() - taken_);
      std::copy_n(early_.data() + taken_, n, buf.data());
      taken_ += n;
      if (taken_ == early_.size()) std::string().swap(early_);
      co_return http::IoResult{std::error_code(), n};
    }
    co_return co_await conn_->readSome(buf);
  }
  asio::awaitable<http::IoResult> writeAll(std::span<const char> data) override {
    return conn_->writeAll(data);
  }
  asio::awaitable<std::error_code> waitReadable() override {
    if (taken_ < early_.size()) co_return std::error_code();
    co_return co_await conn_->waitReadable();
  }
  void shutdownSend() override { conn_->shutdownSend(); }
  void close() override { conn_->close(); }
  // The connection's own once the early bytes are read.
  http::TcpStream* plain() override { return early_.empty() ? conn_->plain() : nullptr; }
  void plainMoved(uint64_t received, uint64_t sent) override { conn_->plainMoved(received, sent); }

 private:
  std::unique_ptr<http::Stream> conn_;
  std::string early_;
  size_t taken_ = 0;
};

}  // namespace

SwitchedBody::SwitchedBody(Exchange& exchange) {
  std::string early = exchange.takeRest();
  conn_ = exchange.takeConnection();
  // Without early bytes the connection itself is given, with nothing in between.
  if (!early.empty()) conn_ = std::make_unique<EarlyBytesFirst>(std::move(conn_), std::move(early));
}

asio::awaitable<http::IoResult> SwitchedBody::read(std::span<char> buf) {
  if (!conn_) co_return http::IoResult{make_error_code(BodyError::Closed), 0};
  co_return co_await conn_->readSome(buf);
}

}  // namespace frontd::client
