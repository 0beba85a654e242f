// Stand-ins for the server's reply writer, a back-end body and the upstream client, so the
// relay can be driven without sockets.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/error.hpp>

#include "http/exchanger.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"
#include "run_task.hpp"

namespace frontd::upstream::testing {

using frontd::testing::runTask;

// (name, value) pairs in table order: a whole header set compares in one assertion.
using Fields = std::vector<std::pair<std::string, std::string>>;
inline Fields fieldsOf(const http::Header& header) {
  Fields out;
  for (const auto& field : header.fields()) {
    for (const auto& value : field.values) out.emplace_back(field.name, value);
  }
  return out;
}
inline http::Header headerOf(const Fields& fields) {
  http::Header header;
  for (const auto& [name, value] : fields) header.add(name, value);
  return header;
}

// Records what the relay does to the reply as a list of events.
class FakeReply : public http::ReplyWriter {
 public:
  struct Informational {
    int status;
    Fields header;
  };

  http::Header& header() override { return header_; }
  http::Header& trailer() override { return trailer_; }
  asio::awaitable<std::error_code> writeInformational(int status) override {
    informational.push_back({status, fieldsOf(header_)});
    events.push_back("informational " + std::to_string(status));
    co_return std::error_code();
  }
  void writeStatus(int code) override {
    if (status != 0) return;
    status = code;
    finalHeader = fieldsOf(header_);
    events.push_back("status " + std::to_string(code));
  }
  asio::awaitable<http::IoResult> write(std::span<const char> data) override {
    if (status == 0) writeStatus(200);
    if (writeError) co_return http::IoResult{writeError, 0};
    body.append(data.data(), data.size());
    events.push_back("write " + std::string(data.data(), data.size()));
    co_return http::IoResult{{}, data.size()};
  }
  asio::awaitable<std::error_code> flush() override {
    events.push_back("flush");
    co_return std::error_code();
  }
  Result<http::Takeover> takeOver() override {
    return Error("protocols cannot be switched on a fake reply writer");
  }

  int status = 0;
  Fields finalHeader;  // the headers when the status was written
  std::string body;
  std::vector<Informational> informational;
  std::vector<std::string> events;
  std::error_code writeError;  // set to make every body write fail

 private:
  http::Header header_;
  http::Header trailer_;
};

// A body that gives its pieces one read at a time, each with the error that came with it;
// end of body after the last piece unless a piece carries an error.
class FakeBody : public http::Body {
 public:
  struct Piece {
    std::string data;
    std::error_code ec;
  };
  // atEnd runs when the end of body is first reported (where trailers arrive).
  explicit FakeBody(std::deque<Piece> pieces, std::function<void()> atEnd = nullptr)
      : pieces_(std::move(pieces)), atEnd_(std::move(atEnd)) {}

  asio::awaitable<http::IoResult> read(std::span<char> buf) override {
    if (*closed || pieces_.empty()) {
      if (auto atEnd = std::exchange(atEnd_, nullptr)) atEnd();
      co_return http::IoResult{asio::error::eof, 0};
    }
    Piece piece = std::move(pieces_.front());
    pieces_.pop_front();
    EXPECT_LE(piece.data.size(), buf.size());
    std::copy(piece.data.begin(), piece.data.end(), buf.begin());
    co_return http::IoResult{piece.ec, piece.data.size()};
  }
  void close() override { *closed = true; }

  // Shared, so a test can look after the relay has dropped the body.
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);

 private:
  std::deque<Piece> pieces_;
  std::function<void()> atEnd_;
};

// Answers RoundTrip with a scripted reply or error after reporting its informational replies,
// and keeps a copy of the request it was given.
class FakeExchanger : public http::Exchanger {
 public:
  struct Interim {
    int status;
    Fields header;
  };

  asio::awaitable<Result<std::unique_ptr<http::UpstreamReply>>> RoundTrip(
      http::Request& request) override {
    ++calls;
    seen = request;
    for (const Interim& interim : interims) {
      co_await request.onInformational(interim.status, headerOf(interim.header));
    }
    if (!reply) co_return error;
    co_return std::move(reply);
  }

  std::vector<Interim> interims;
  std::unique_ptr<http::UpstreamReply> reply;  // null: the exchange fails with `error`
  Error error{"dial tcp 127.0.0.1:9: connect: connection refused"};
  http::Request seen;
  int calls = 0;
};

// A final reply with a status, header fields and a scripted body.
inline std::unique_ptr<http::UpstreamReply> upstreamReply(int status, const Fields& header,
                                                          std::deque<FakeBody::Piece> body = {},
                                                          int64_t contentLength = -1) {
  auto reply = std::make_unique<http::UpstreamReply>();
  reply->status = status;
  reply->header = headerOf(header);
  reply->contentLength = contentLength;
  reply->body = std::make_unique<FakeBody>(std::move(body));
  return reply;
}

}  // namespace frontd::upstream::testing
