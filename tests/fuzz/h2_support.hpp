// What the two HTTP/2 targets share: a trivial handler and a connection served over bytes in
// memory that follow the client's connection preface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "fuzz_support.hpp"
#include "http/handler.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"
#include "server/h2_connection.hpp"

namespace frontd::fuzz {

// RFC 9113 section 3.4: the client's preface starts with this, a SETTINGS frame follows.
inline constexpr std::string_view kClientMagic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads the request body to its end, then answers with a header, a body and a trailer field.
class EchoLengthHandler final : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ReplyWriter& reply, http::Request& request) override {
    size_t length = 0;
    if (request.body) {
      char buf[512];
      while (true) {
        http::IoResult r = co_await request.body->read(buf);
        length += r.n;
        if (r.ec) break;
      }
    }
    reply.header().set("Content-Type", "text/plain");
    reply.trailer().set("X-Length", std::to_string(length));
    reply.writeStatus(200);
    co_await reply.write(std::string_view("read " + std::to_string(length)));
  }
};

// Serves one connection whose client sends the magic, then frames; reads give them in pieces
// of at most piece bytes.
inline void serveH2(std::string frames, size_t piece) {
  std::string input = std::string(kClientMagic) + frames;
  EchoLengthHandler handler;
  runTask(server::serveH2Connection(std::make_unique<MemoryStream>(input, piece), "192.0.2.1:4321",
                                    handler));
}

}  // namespace frontd::fuzz
