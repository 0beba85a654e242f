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
  std::optional<http::IoResult> readReady(std::span<char> buf) override {
    return exchange_->readReady(buf, trailer_);
  }
  void close() override { exchange_->close(); }
  http::RawRest rawRest() override { return exchange_->rawRest(); }
  void rawMoved(uint64_t n, std::error_code failure) override { exchange_->rawMoved(n, failure); }

 private:
  std::shared_ptr<Exchange> exchange_;
  http::Header& trailer_;
};

// The body of a protocol switch: the back-end connection, readable and writable, with the
// bytes that came right after the 101 head read first. The body owns the connection, taken out
// of the exchange, which may go then, until takeStream hands it on; closing or destroying the
// body closes it.
class SwitchedBody final : public http::Body {
 public:
  explicit SwitchedBody(Exchange& exchange);
  ~SwitchedBody() override { close(); }
  asio::awaitable<http::IoResult> read(std::span<char> buf) override;
  void close() override {
    if (conn_) conn_->close();
  }
  std::unique_ptr<http::Stream> takeStream() override { return std::move(conn_); }

 private:
  std::unique_ptr<http::Stream> conn_;
};

}  // namespace frontd::client
