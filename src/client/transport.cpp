// The HTTP/1.1 client.
#include "client/transport.hpp"

#include "base/quote.hpp"
#include "client/dialer.hpp"
#include "client/exchange.hpp"
#include "client/gunzip_body.hpp"
#include "client/lookup.hpp"
#include "client/reply_body.hpp"
#include "client/request_writer.hpp"
#include "client/tls_connect.hpp"
#include "http/reply_head.hpp"
#include "http/socket_stream.hpp"

namespace frontd::client {

namespace {

// The address the connection reached, which the dial function may have chosen.
void reportPeer(const http::Socket& socket, http::ForwardReport& report) {
  std::error_code ec;
  const asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (!ec)
    report.backendAddr = joinHostPort(peer.address().to_string(), std::to_string(peer.port()));
}

// The address that the request's URL names, "host:port" with the scheme's port by default.
Result<std::string> dialAddress(const url::URL& target, bool tls) {
  if (!tls && target.scheme != "http") {
    return Error("unsupported protocol scheme " + quote(target.scheme));
  }
  std::string host = target.hostname();
  if (host.empty()) return Error("no host in request URL");
  std::string port = target.port();
  return joinHostPort(host, port.empty() ? (tls ? "443" : "80") : port);
}

// RFC 9112 section 6.3 as a client sees it, for the length the relay is told of.
int64_t declaredLength(const ReplyHead& head, bool headRequest) {
  if (headRequest) return head.contentLength;
  if (!http::bodyAllowedForStatus(head.status)) return 0;
  return head.chunked ? -1 : head.contentLength;
}

// RFC 9110 section 7.8: only a 101 that names the new protocol switches.
bool switchesProtocol(const ReplyHead& head) {
  return head.status == 101 && !head.header.get("Upgrade").empty() &&
         http::anyValueHasToken(head.header, "Connection", "upgrade");
}

// The names that "Trailer" announces, without values until the body has ended; a name that a
// trailer may not carry is dropped on receipt (RFC 9110 section 6.5.1), so none is announced.
void announceTrailer(const http::Header& header, http::Header& trailer) {
  const http::FieldValues* values = header.values("Trailer");
  if (!values) return;
  for (std::string_view list : *values) {
    std::string_view name;
    while (http::nextListElement(list, name)) {
      if (http::isFieldName(name) && http::allowedInTrailer(name)) {
        trailer.announce(name);
      }
    }
  }
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<http::UpstreamReply>>> Transport::RoundTrip(
    http::Request& request) {
  if (request.cancel && request.cancel->fired()) co_return canceledError();
  const bool tls = request.url.scheme == "https";
  Result<std::string> address = dialAddress(request.url, tls);
  if (!address) co_return address.error();
  static const DialFunction dialDirectly = dial;
  const DialFunction& dialer = options_.dial ? options_.dial : dialDirectly;
  if (request.report) request.report->backendAddr = *address;
  auto dialled = co_await dialer(request.cancel, "tcp", *address);
  // A connection that comes up after its request was given up carries nothing.
  if (request.cancel && request.cancel->fired()) co_return canceledError();
  if (!dialled) co_return dialled.error();
  if (request.report) reportPeer(*dialled, *request.report);
  // The dial is awaited here rather than in a coroutine of its own: a frame less per request.
  std::unique_ptr<http::Stream> stream;
  http::Socket* socket = nullptr;
  if (tls) {
    auto secured = co_await tlsConnect(std::move(*dialled), request.url.hostname(), request.cancel);
    if (!secured) co_return secured.error();
    socket = &(*secured)->socket();
    stream = std::move(*secured);
  } else {
    auto plain = std::make_unique<http::TcpStream>(std::move(*dialled));
    socket = &plain->socket();
    stream = std::move(plain);
  }

  bool headRequest = request.method == "HEAD";
  bool gzip = addsGzip(request);
  auto exchange =
      std::make_shared<Exchange>(std::move(stream), *socket, request.cancel, headRequest);
  auto head = co_await exchange->send(request, requestHead(request, gzip));
  if (!head) co_return head.error();

  auto reply = std::make_unique<http::UpstreamReply>();
  reply->status = head->status;
  reply->protoMajor = head->protoMajor;
  reply->protoMinor = head->protoMinor;
  reply->reason = std::move(head->reason);
  reply->contentLength = declaredLength(*head, headRequest);
  if (switchesProtocol(*head)) {
    // The connection is handed over whole: the request body must be out of the way first.
    co_await exchange->waitForRequestBody();
    reply->header = std::move(head->header);
    reply->body = std::make_unique<SwitchedBody>(*exchange);
    co_return reply;
  }
  reply->header = std::move(head->header);
  if (head->chunked) announceTrailer(reply->header, reply->trailer);
  reply->body = std::make_unique<ReplyBody>(exchange, reply->trailer);
  if (gzip && reply->contentLength != 0 &&
      http::equalFold(reply->header.get("Content-Encoding"), "gzip")) {
    reply->header.del("Content-Encoding");
    reply->header.del("Content-Length");
    reply->contentLength = -1;
    reply->body = std::make_unique<GunzipBody>(std::move(reply->body));
  }
  co_return reply;
}

}  // namespace frontd::client
