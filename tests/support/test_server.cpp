// frontd_test_server: the HTTP server with a small test handler, so that black-box tests of
// the server need no configuration, routing or back-end.
//
//   frontd_test_server -p PORT [-crt FILE -key FILE] [-limits SECONDS]
//
// -limits sets the handshake, header and idle limits of the connections all to SECONDS.
// Routes (by path): /fixed, /large?N, /declared-short, /stream, /early-hints, /trailers,
// /status?N, /late-header?N, /text-abort, /silent-abort, /throw, /takeover-throw, /takeover,
// /wait-cancel, /sleep?MS, /ignore-body, /sniff-html; any other path echoes the request as text.
#include <charconv>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/abnormal_end.hpp"
#include "base/log.hpp"
#include "http/abort.hpp"
#include "http/handler.hpp"
#include "server/listener.hpp"
#include "server/server.hpp"

namespace {

using namespace frontd;
// With as_tuple a wait hands back its error code as a value instead of throwing, so a timer that
// is cancelled simply ends the co_await and the handler carries on.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Reads the leading integer of the raw query. from_chars leaves n alone when there is no number or
// it doesn't fit an int, so the fallback stands; it stops at the first character that isn't a
// digit, so "12ab" gives 12. A minus sign is accepted, so callers can get a negative number.
int queryNumber(const http::Request& request, int fallback) {
  int n = fallback;
  std::string_view q = request.url.rawQuery;
  std::from_chars(q.data(), q.data() + q.size(), n);
  return n;
}

// Gathers a body until a read reports any error code, the ordinary end included, so a body that
// broke off comes back as the bytes that arrived, with nothing to tell it from a whole one. A null
// body gives an empty string.
asio::awaitable<std::string> readAll(http::Body* body) {
  std::string all;
  if (!body) co_return all;
  char buf[4096];
  while (true) {
    http::IoResult r = co_await body->read(buf);
    // Appended before r.ec is looked at, because a read may bring its last bytes together with the
    // end.
    all.append(buf, r.n);
    if (r.ec) co_return all;
  }
}

// Drops the write's result, so a route goes on after a failed write; /late-header calls
// reply.write itself because it logs the outcome.
asio::awaitable<void> write(http::ReplyWriter& reply, std::string_view text) {
  co_await reply.write(std::span<const char>(text.data(), text.size()));
}

asio::awaitable<void> echo(http::ReplyWriter& reply, http::Request& request) {
  std::string body = co_await readAll(request.body);
  std::string text = "method=" + request.method + "\ntarget=" + request.url.requestURI() +
                     "\nscheme=" + request.url.scheme + "\nurl-host=" + request.url.host +
                     "\nhost=" + request.host + "\nproto=HTTP/" +
                     std::to_string(request.protoMajor) + "." + std::to_string(request.protoMinor) +
                     "\ncontent-length=" + std::to_string(request.contentLength) + "\n";
  for (const auto& field : request.header.fields()) {
    for (const auto& value : field.values)
      text.append("header ").append(field.name).append(": ").append(value) += "\n";
  }
  text += "body=" + body + "\n";
  // Trailer fields follow the body on the wire, so they are listed only after readAll has reached
  // its end.
  for (const auto& field : request.trailer.fields()) {
    for (const auto& value : field.values)
      text.append("trailer ").append(field.name).append(": ").append(value) += "\n";
  }
  co_await write(reply, text);
}

// Waits for the request's cancellation (the client going away), at most ten seconds.
asio::awaitable<void> waitCancel(http::ReplyWriter& reply, http::Request& request) {
  // The body is read out before the timer is made, so the ten seconds count from the body's end.
  co_await readAll(request.body);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(10));
  // The callback holds a reference to timer, so the subscription is declared after it and
  // destroyed before it.
  auto subscription = request.cancel->onFire([&timer] { timer.cancel(); });
  // Expiry and cancellation both end this wait and the tuple is ignored; fired() below tells which
  // it was.
  co_await timer.async_wait(kTuple);
  logLine(std::string("test: ") + (request.cancel->fired() ? "cancelled " : "not cancelled ") +
          request.url.path);
  co_await write(reply, "waited\n");
}

// Answers 101 on the taken connection and echoes what the client sends until it closes.
asio::awaitable<void> takeoverEcho(http::ReplyWriter& reply) {
  Result<http::Takeover> taken = reply.takeOver();
  if (!taken) co_return;
  http::Stream& conn = *taken->conn;
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
  co_await conn.writeAll(head);
  // These bytes came from the client before the takeover, so they are echoed before anything newly
  // read, or the echo would be out of order.
  if (!taken->buffered.empty()) co_await conn.writeAll(taken->buffered);
  // A buffer only while bytes move, as in a tunnel, so that an idle taken-over connection shows
  // what the server itself keeps for it.
  while (true) {
    if (co_await conn.waitReadable()) break;
    // Left uninitialized, which is fine as only the r.n bytes just read are sent; it is freed at
    // the end of each pass, before the next wait.
    auto buf = std::make_unique_for_overwrite<char[]>(4096);
    http::IoResult r = co_await conn.readSome({buf.get(), 4096});
    // Comes before the check of r.ec, so that bytes arriving along with the end are still echoed.
    if (r.n > 0) co_await conn.writeAll(std::span<const char>(buf.get(), r.n));
    if (r.ec) break;
  }
  conn.close();
  if (taken->ended) taken->ended(nullptr);
}

// Picks a route by comparing the path, without its query, to fixed strings. It has no fields, so
// requests served by the one shared instance have no state in common here.
class TestHandler final : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ReplyWriter& reply, http::Request& request) override {
    const std::string& path = request.url.path;
    if (path == "/fixed") {
      co_await write(reply, "hello\n");
    } else if (path == "/large") {
      std::string piece(1000, 'x');
      // For /large?2500 this writes 1000, 1000 and 500 bytes; zero or a negative number writes
      // nothing.
      for (int left = queryNumber(request, 5000); left > 0; left -= 1000) {
        co_await write(reply, std::string_view(piece).substr(0, std::min(left, 1000)));
      }
    } else if (path == "/declared-short") {
      // Declares ten bytes, while the body written below has five.
      reply.header().set("Content-Length", "10");
      co_await write(reply, "short");
    } else if (path == "/stream") {
      for (std::string_view piece : {"one\n", "two\n"}) {
        co_await write(reply, piece);
        co_await reply.flush();
      }
    } else if (path == "/early-hints") {
      reply.header().set("Link", "</style.css>; rel=preload");
      reply.header().set("Content-Length", "99");
      co_await reply.writeInformational(103);
      // Takes out Link and the Content-Length of 99, which were meant for the 103 only; the final
      // body is six bytes long.
      reply.header().clear();
      reply.header().set("X-Final", "yes");
      co_await write(reply, "final\n");
    } else if (path == "/trailers") {
      reply.header().set("Trailer", "X-Checksum");
      co_await write(reply, "body\n");
      co_await reply.flush();
      // Set once the body is written and flushed. X-Checksum was announced in the Trailer header,
      // X-Unannounced was not.
      reply.trailer().set("X-Checksum", "abc");
      reply.trailer().set("X-Unannounced", "1");
    } else if (path == "/status") {
      reply.writeStatus(queryNumber(request, 200));
      co_await write(reply, "status body\n");
    } else if (path == "/late-header") {
      // Header changes and an informational status after the final status, and a body write;
      // the results are logged.
      reply.header().set("X-Early", "1");
      reply.writeStatus(queryNumber(request, 200));
      reply.header().set("X-Late", "1");
      reply.header().del("X-Early");
      std::error_code early = co_await reply.writeInformational(103);
      http::IoResult r = co_await reply.write(std::string_view("body"));
      logLine("test: " + request.method + " " + request.url.requestURI() +
              " 103: " + (early ? early.message() : "ok") + ", wrote " + std::to_string(r.n) +
              ": " + (r.ec ? r.ec.message() : "ok"));
    } else if (path == "/text-abort") {
      // No flush before the throw, unlike /silent-abort, which flushes its partial body first.
      co_await write(reply, "dropped");
      throw http::TextAbort("test abort " + request.url.rawQuery);
    } else if (path == "/silent-abort") {
      co_await write(reply, "partial\n");
      co_await reply.flush();
      throw http::SilentAbort();
    } else if (path == "/throw") {
      co_await write(reply, "dropped");
      // The query becomes part of the message: /throw?7 gives "test failure 7".
      throw std::runtime_error("test failure " + request.url.rawQuery);
    } else if (path == "/takeover-throw") {
      // A taken connection is closed here before the throw, which happens whether or not the
      // takeover succeeded.
      if (Result<http::Takeover> taken = reply.takeOver()) taken->conn->close();
      throw std::runtime_error("test failure after takeover");
    } else if (path == "/takeover") {
      co_await takeoverEcho(reply);
    } else if (path == "/wait-cancel") {
      co_await waitCancel(reply, request);
    } else if (path == "/sleep") {
      // Unlike /wait-cancel, this doesn't subscribe to the request's cancellation, so the full
      // time passes even if the client leaves.
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(queryNumber(request, 100)));
      co_await timer.async_wait(kTuple);
      co_await write(reply, "slept\n");
    } else if (path == "/ignore-body") {
      // Replies without touching request.body, leaving an unread body to the server.
      co_await write(reply, "ignored\n");
    } else if (path == "/sniff-html") {
      co_await write(reply, "<!DOCTYPE html><p>hi</p>");
    } else {
      co_await echo(reply, request);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string port = "0";
  server::TlsFiles files;
  server::ConnectionLimits limits;
  // Options are taken in pairs, and the bound keeps args[i + 1] in range. A last word without a
  // partner is ignored, as is a pair with an unknown name.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "-p") port = args[i + 1];
    if (args[i] == "-crt") files.certFile = args[i + 1];
    if (args[i] == "-key") files.keyFile = args[i + 1];
    if (args[i] == "-limits") {
      limits.handshake = limits.header = limits.idle = std::chrono::seconds(std::stoi(args[i + 1]));
    }
  }
  std::string address = ":" + port;
  logLine("listening on " + address + "...");
  Result<std::shared_ptr<const server::Listener>> listener = server::openListener(address);
  if (!listener) abnormalEnd(listener.error().text());
  // TLS depends on -crt alone: without it the pointer is null and a -key has no effect. files is a
  // local of main, so it outlives the wait below.
  auto running = server::Server::start(std::move(*listener), std::make_shared<TestHandler>(),
                                       files.certFile.empty() ? nullptr : &files,
                                       {.limits = limits, .side = {}});
  if (!running) abnormalEnd(running.error().text());
  abnormalEnd((*running)->wait().text());
}
