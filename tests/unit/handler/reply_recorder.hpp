// Test doubles for handler tests: a reply writer that records what a handler writes, and a
// runner for one coroutine on a local io_context.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "http/reply_writer.hpp"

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

// Runs task to its end and gives its result; exceptions thrown by it reach the caller.
template <class T>
T runTask(asio::awaitable<T> task) {
  asio::io_context io;
  std::exception_ptr failure;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void runTask(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace frontd::handler::testing
