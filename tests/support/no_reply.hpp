// A reply writer that takes everything and sends nothing, for tests of code that only hands
// it on.
#pragma once

#include <span>
#include <system_error>

#include "http/reply_writer.hpp"

namespace frontd::testing {

class NoReply final : public http::ReplyWriter {
 public:
  http::Header& header() override { return header_; }
  http::Header& trailer() override { return header_; }
  asio::awaitable<std::error_code> writeInformational(int) override { co_return std::error_code(); }
  void writeStatus(int) override {}
  asio::awaitable<http::IoResult> write(std::span<const char> data) override {
    co_return http::IoResult{{}, data.size()};
  }
  asio::awaitable<std::error_code> flush() override { co_return std::error_code(); }
  Result<http::Takeover> takeOver() override { return Error("no takeover"); }

 private:
  http::Header header_;
};

}  // namespace frontd::testing
