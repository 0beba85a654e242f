// Test doubles for handler tests: a reply writer that records what a handler writes, and the
// runner of a coroutine (run_task.hpp).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/reply_writer.hpp"
#include "run_task.hpp"

namespace frontd::handler::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Every name with each of its values, in table order.
inline Fields fieldsOf(const http::Header& header) {
  Fields fields;
  for (const auto& field : header.fields()) {
    for (const auto& value : field.values) fields.emplace_back(field.name, value);
  }
  return fields;
}

class ReplyRecorder final : public http::ReplyWriter {
 public:
  http::Header& header() override { return header_; }
  http::Header& trailer() override { return trailer_; }
  asio::awaitable<std::error_code> writeInformational(int) override { co_return std::error_code(); }
  void writeStatus(int status) override {
    if (status_) return;
    status_ = status;
    sentHeader_ = fieldsOf(header_);
  }
  asio::awaitable<http::IoResult> write(std::span<const char> data) override {
    writeStatus(200);
    body_.append(data.data(), data.size());
    co_return http::IoResult{{}, data.size()};
  }
  asio::awaitable<std::error_code> flush() override { co_return std::error_code(); }
  Result<http::Takeover> takeOver() override { return Error("takeover not supported"); }

  // The final status, or none when nothing was written.
  std::optional<int> status() const { return status_; }
  // The headers as they stood when the status was written.
  const Fields& sentHeader() const { return sentHeader_; }
  const std::string& body() const { return body_; }

 private:
  http::Header header_;
  http::Header trailer_;
  std::optional<int> status_;
  Fields sentHeader_;
  std::string body_;
};

using frontd::testing::runTask;

}  // namespace frontd::handler::testing
