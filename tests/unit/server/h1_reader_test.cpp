// The HTTP/1.x request reader: method tokens, pipelined requests, and input that arrives whole
// or one byte at a time.
#include "server/h1_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

namespace frontd::server {
namespace {

TEST(FindMethod, Table) {
  using S = MethodToken::Status;
  std::string longest(kMaxMethodBytes, 'A');
  struct Row {
    std::string input;
    S status;
    size_t skipped;
    size_t size;
  } rows[] = {
      {"GET / HTTP/1.1\r\n", S::Found, 0, 3},
      {"options * HTTP/1.1", S::Found, 0, 7},
      {"M-SEARCH * ", S::Found, 0, 8},
      {"!#$%&'*+-.^_`|~09az ", S::Found, 0, 19},
      {"\r\n\r\nPOST /", S::Found, 4, 4},
      {"\n\rGET ", S::Found, 2, 3},
      {longest + " /", S::Found, 0, kMaxMethodBytes},
      {"", S::Incomplete, 0, 0},
      {"\r\n", S::Incomplete, 2, 0},
      {"GE", S::Incomplete, 0, 0},
      {"\r\nGET", S::Incomplete, 2, 0},
      {longest, S::Incomplete, 0, 0},
      {longest + "A", S::Invalid, 0, 0},
      {" GET / HTTP/1.1", S::Invalid, 0, 0},
      {"GET\t/ HTTP/1.1", S::Invalid, 0, 0},
      {"GET/ HTTP/1.1", S::Invalid, 0, 0},
      {"G\"T / HTTP/1.1", S::Invalid, 0, 0},
      {"G\xC3\xA9T / HTTP/1.1", S::Invalid, 0, 0},
      {std::string("GET\0 /", 6), S::Invalid, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    MethodToken token = findMethod(row.input);
    EXPECT_EQ(token.status, row.status);
    EXPECT_EQ(token.skipped, row.skipped);
    if (row.status == S::Found) {
      EXPECT_EQ(token.size, row.size);
    }
  }
}

// Gives its input in pieces of at most `piece` bytes, then the end.
class ScriptedStream final : public http::Stream {
 public:
  ScriptedStream(std::string input, size_t piece) : input_(std::move(input)), piece_(piece) {}

  asio::awaitable<http::IoResult> readSome(std::span<char> buf) override {
    if (input_.empty()) co_return http::IoResult{asio::error::eof, 0};
    size_t n = std::min({buf.size(), piece_, input_.size()});
    std::memcpy(buf.data(), input_.data(), n);
    input_.erase(0, n);
    co_return http::IoResult{{}, n};
  }
  asio::awaitable<http::IoResult> writeAll(std::span<const char> data) override {
    co_return http::IoResult{{}, data.size()};
  }
  asio::awaitable<std::error_code> waitReadable() override { co_return std::error_code(); }
  void close() override {}

 private:
  std::string input_;
  size_t piece_;
};

// What the reader made of its input: one line per request, then the status that ended it.
std::vector<std::string> readAll(const std::string& input, size_t piece) {
  ScriptedStream stream(input, piece);
  RequestReader reader(stream);
  std::vector<std::string> seen;
  auto task = [&]() -> asio::awaitable<void> {
    while (true) {
      HeadStatus status = co_await reader.readHead();
      if (status != HeadStatus::Ok) {
        seen.push_back("status " + std::to_string(static_cast<int>(status)));
        co_return;
      }
      const RequestHead& head = reader.head();
      std::string line = std::string(head.method) + " " + std::string(head.target) + " 1." +
                         std::to_string(head.protoMinor);
      for (const auto& [name, value] : head.fields) {
        line += " [" + std::string(name) + ": " + std::string(value) + "]";
      }
      if (head.upgrade) line += " upgrade";
      bool upgrade = head.upgrade;
      reader.releaseHead();
      http::Header trailer;
      std::string body;
      char buf[7];
      while (!reader.bodyDone()) {
        http::IoResult r = co_await reader.readBody(buf, trailer);
        body.append(buf, r.n);
        if (r.ec && r.ec != asio::error::eof) {
          line += " body error";
          break;
        }
      }
      if (!body.empty()) line += " body=" + body;
      seen.push_back(line);
      if (upgrade) co_return;
      reader.releaseIdleBuffers();
    }
  };
  asio::io_context io;
  std::exception_ptr thrown;
  asio::co_spawn(io, task(), [&](std::exception_ptr e) { thrown = e; });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  return seen;
}

// HeadStatus values as readAll writes them.
const std::string kEnd = "status 1";
const std::string kMalformed = "status 3";
const std::string kVersion = "status 4";

TEST(RequestReader, MethodsWholeAndByteByByte) {
  std::string longest(kMaxMethodBytes, 'X');
  struct Row {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  } rows[] = {
      {"lower-case options",
       "options * HTTP/1.1\r\nHost: a\r\n\r\n",
       {"options * 1.1 [Host: a]", kEnd}},
      {"unknown to llhttp, with a body",
       "BREW /pot HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
       {"BREW /pot 1.1 [Host: a] [Content-Length: 3] body=abc", kEnd}},
      {"chunked body",
       "brew / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"brew / 1.1 [Transfer-Encoding: chunked] body=abc", kEnd}},
      {"pipelined, each with its own method",
       "FOO /1 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx\r\nget /2 HTTP/1.0\r\n\r\n"
       "DELETE /3 HTTP/1.1\r\n\r\n",
       {"FOO /1 1.1 [Content-Length: 1] body=x", "get /2 1.0", "DELETE /3 1.1", kEnd}},
      {"registered methods",
       "M-SEARCH * HTTP/1.1\r\n\r\nDESCRIBE / HTTP/1.1\r\n\r\n",
       {"M-SEARCH * 1.1", "DESCRIBE / 1.1", kEnd}},
      {"longest method", longest + " / HTTP/1.1\r\n\r\n", {longest + " / 1.1", kEnd}},
      {"CONNECT stays CONNECT",
       "CONNECT h.example:443 HTTP/1.1\r\n\r\n",
       {"CONNECT h.example:443 1.1 upgrade"}},
      {"lower-case connect is another method",
       "connect h.example:443 HTTP/1.1\r\n\r\n",
       {kMalformed}},
      {"upgrade with an unknown method",
       "FOO / HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n",
       {"FOO / 1.1 [Connection: upgrade] [Upgrade: x] upgrade"}},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {kVersion}},
      {"HTTP/2.0 request line", "FOO / HTTP/2.0\r\n\r\n", {kVersion}},
      {"method too long", longest + "X / HTTP/1.1\r\n\r\n", {kMalformed}},
      {"tab after the method", "FOO\t/ HTTP/1.1\r\n\r\n", {kMalformed}},
      {"blank first", " GET / HTTP/1.1\r\n\r\n", {kMalformed}},
      {"not a token", "G(T / HTTP/1.1\r\n\r\n", {kMalformed}},
      {"RTSP version", "GET / RTSP/1.0\r\n\r\n", {kMalformed}},
      {"bad target after an unknown method", "FOO nope HTTP/1.1\r\n\r\n", {kMalformed}},
      {"end inside the method", "OPTI", {kEnd}},
      {"end after empty lines", "\r\n\r\n", {kEnd}},
      {"end inside the second request", "GET / HTTP/1.1\r\n\r\nFO", {"GET / 1.1", kEnd}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(readAll(row.input, row.input.size()), row.want);
    EXPECT_EQ(readAll(row.input, 1), row.want) << "one byte at a time";
  }
}

}  // namespace
}  // namespace frontd::server
