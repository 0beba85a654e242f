// The back-end reply side: the bytes a back-end answers with, read by the client's exchange
// as the transport drives it (informational replies, the final head, the body to its end and
// the trailer) and through the gzip body when the reply says gzip. The input's first bytes
// choose the request (HEAD or not, gzip asked for or not), how reads cut the back-end's bytes
// and the size of the body reads. The reply parser alone must make the same of the bytes
// whether they come whole or cut that way.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

#include "client/exchange.hpp"
#include "client/gunzip_body.hpp"
#include "client/reply_body.hpp"
#include "client/reply_parser.hpp"
#include "fuzz_check.hpp"
#include "fuzz_support.hpp"
#include "http/cancellation.hpp"
#include "http/field_syntax.hpp"
#include "http/header.hpp"
#include "http/reply_head.hpp"
#include "http/request.hpp"
#include "http/socket.hpp"

namespace {

asio::awaitable<void> exchange(frontd::fuzz::Input& input) {
  const uint8_t choices = input.byte();
  const bool headRequest = choices & 1;
  const bool gzip = !headRequest && (choices & 2);
  const size_t piece = frontd::fuzz::pieceSize(input.byte());
  const size_t bufferSize = input.byte() % 64 + 1;

  frontd::http::Request request;
  request.method = headRequest ? "HEAD" : "GET";
  request.url.scheme = "http";
  request.url.host = "backend";
  request.url.path = "/";
  request.host = "backend";
  request.onInformational = [](int status, const frontd::http::Header&) -> asio::awaitable<void> {
    if (!frontd::client::isInformational(status))
      frontd::fuzz::fail("an informational reply of a final status");
    co_return;
  };
  frontd::http::Cancellation cancel;
  request.cancel = &cancel;

  // The exchange shuts the socket down for sending after the request; this one, never opened,
  // refuses that, and the exchange ignores refusals there.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  frontd::http::Socket socket(frontd::http::loopOf(executor));
  auto backend = std::make_unique<frontd::fuzz::MemoryStream>(input.rest(), piece);
  auto ex =
      std::make_shared<frontd::client::Exchange>(std::move(backend), socket, &cancel, headRequest);
  const std::string requestHead = std::string(request.method) + " / HTTP/1.1\r\nHost: backend\r\n" +
                                  (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
  auto head = co_await ex->send(request, requestHead);
  if (!head) co_return;
  if (frontd::client::isInformational(head->status))
    frontd::fuzz::fail("a final head of an informational status");
  // A protocol switch (RFC 9110 section 7.8) hands the connection over to a tunnel instead.
  if (head->status == 101 && !head->header.get("Upgrade").empty() &&
      frontd::http::anyValueHasToken(head->header, "Connection", "upgrade")) {
    ex->close();
    co_return;
  }

  frontd::http::Header trailer;
  std::unique_ptr<frontd::http::Body> body =
      std::make_unique<frontd::client::ReplyBody>(ex, trailer);
  const bool sized = !headRequest && !head->chunked && head->contentLength >= 0 &&
                     frontd::http::bodyAllowedForStatus(head->status);
  const bool gunzip = gzip && head->contentLength != 0 &&
                      frontd::http::equalFold(head->header.get("Content-Encoding"), "gzip");
  if (gunzip) body = std::make_unique<frontd::client::GunzipBody>(std::move(body));

  std::vector<char> buf(bufferSize);
  int64_t total = 0;
  std::error_code ended;
  while (!ended) {
    frontd::http::IoResult r = co_await body->read(buf);
    if (r.n > buf.size())
      frontd::fuzz::fail("a body read reports more bytes than its buffer holds");
    total += static_cast<int64_t>(r.n);
    ended = r.ec;
  }
  if (ended == asio::error::eof && !gunzip) {
    if (sized && total != head->contentLength) {
      frontd::fuzz::fail("a sized reply body ended well with another length");
    }
    if (!ex->closed()) frontd::fuzz::fail("the connection stays open after the reply body");
  }
  body.reset();
  cancel.fire();
}

// What the reply parser makes of the back-end's bytes fed in pieces of at most piece bytes, as
// text: errors, heads, body, trailer, whether the reply ended and what came after it.
std::string parsed(std::string_view bytes, bool headRequest, size_t piece) {
  frontd::client::ReplyParser parser(headRequest);
  std::string out;
  frontd::Result<void> fed;
  while (fed && !bytes.empty()) {
    std::string_view next = bytes.substr(0, piece);
    bytes.remove_prefix(next.size());
    fed = parser.feed(next);
  }
  if (fed) fed = parser.finish();
  if (!fed) out += "error: " + fed.error().text() + "\n";
  while (auto head = parser.takeHead()) {
    out += std::to_string(head->status) + " " + head->reason +
           " length=" + std::to_string(head->contentLength) + (head->chunked ? " chunked" : "") +
           "\n";
    for (const auto& field : head->header.fields()) {
      for (const auto& value : field.values)
        out.append(" ").append(field.name).append(": ").append(value) += "\n";
    }
  }
  out += "body " + parser.body() + "\n";
  for (const auto& field : parser.trailer().fields()) {
    for (const auto& value : field.values)
      out.append(" trailer ").append(field.name).append(": ").append(value) += "\n";
  }
  out += parser.complete() ? "complete" : "incomplete";
  out += " rest " + parser.rest();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  frontd::fuzz::Input input(data, size);
  frontd::fuzz::runTask(exchange(input));

  // The parser alone makes the same of the bytes whole and cut as the choice byte says.
  frontd::fuzz::Input again(data, size);
  const bool headRequest = again.byte() & 1;
  const size_t piece = frontd::fuzz::pieceSize(again.byte());
  again.byte();
  if (piece == SIZE_MAX) return 0;
  const std::string_view bytes = again.rest();
  const std::string cut = parsed(bytes, headRequest, piece);
  const std::string whole = parsed(bytes, headRequest, SIZE_MAX);
  if (cut != whole)
    frontd::fuzz::fail("the reply parser reads cut input otherwise", cut + "\n----\n" + whole);
  return 0;
}
