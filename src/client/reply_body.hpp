// The bodies of a back-end's final reply: an ordinary body, and the connection after a 101.
#pragma once

#include <memory>
#include <string>

#include "client/exchange.hpp"
#include "http/header.hpp"
#include "http/stream.hpp"

namespace frontd::client {

// Reads the reply body off the exchange. At its end the trailer fields are added to trailer
// (the reply's table, which must outlive the body) and the connection is closed; closing or
// destroying the body closes it too.
class ReplyBody final : public http::Body {
 public:
  ReplyBody(std::shared_ptr<Exchange> exchange, http::Header& trailer)
      : exchange_(std::move(exchange)), trailer_(trailer) {}
  ~ReplyBody() override { exchange_->close(); }
  asio::awaitable<http::IoResult> read(std::span<char> buf) override {
    return exchange_->readBody(buf, trailer_);
  }
  void close() override { exchange_->close(); }
  http::RawRest rawRest() override { return exchange_->rawRest(); }
  void rawMoved(uint64_t n, std::error_code failure) override { exchange_->rawMoved(n, failure); }

 private:
  std::shared_ptr<Exchange> exchange_;
  http::Header& trailer_;
};

// The body of a protocol switch: the back-end connection, readable and writable, with the
// bytes that came right after the 101 head read first. Closing or destroying it closes the
// connection.
class SwitchedBody final : public http::Body, private http::Stream {
 public:
  explicit SwitchedBody(std::shared_ptr<Exchange> exchange)
      : exchange_(std::move(exchange)), early_(exchange_->takeRest()) {}
  ~SwitchedBody() override { exchange_->close(); }
  asio::awaitable<http::IoResult> read(std::span<char> buf) override { return readSome(buf); }
  void close() override { exchange_->close(); }
  http::Stream* stream() override { return this; }

 private:
  asio::awaitable<http::IoResult> readSome(std::span<char> buf) override;
  asio::awaitable<http::IoResult> writeAll(std::span<const char> data) override;
  asio::awaitable<std::error_code> waitReadable() override;
  // The connection's own once the early bytes are read, unless the exchange was cancelled
  // (which its reads and writes report).
  http::TcpStream* plain() override {
    if (earlyTaken_ < early_.size() || exchange_->canceled()) return nullptr;
    return exchange_->connection().plain();
  }

  std::shared_ptr<Exchange> exchange_;
  std::string early_;
  size_t earlyTaken_ = 0;
};

}  // namespace frontd::client
