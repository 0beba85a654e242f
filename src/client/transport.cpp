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

struct Connected {
  std::unique_ptr<http::Stream> stream;
  asio::ip::tcp::socket* socket;
};

// The address the connection reached, which the dial function may have chosen.
void reportPeer(const asio::ip::tcp::socket& socket, http::ForwardReport& report) {
  std::error_code ec;
  const asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (!ec)
    report.backendAddr = joinHostPort(peer.address().to_string(), std::to_string(peer.port()));
}

asio::awaitable<Result<Connected>> connect(const DialFunction& dialFunction,
                                           const http::Request& request) {
  const url::URL& target = request.url;
  bool tls = target.scheme == "https";
  if (!tls && target.scheme != "http") {
    co_return Error("unsupported protocol scheme " + quote(target.scheme));
  }
  std::string host = target.hostname();
  if (host.empty()) co_return Error("no host in request URL");
  std::string port = target.port();
  std::string address = joinHostPort(host, port.empty() ? (tls ? "443" : "80") : port);

  DialFunction dialer = dialFunction ? dialFunction : DialFunction(dial);
  if (request.report) request.report->backendAddr = address;
  auto dialled = co_await dialer(request.cancel, "tcp", address);
  // A connection that comes up after its request was given up carries nothing.
  if (request.cancel && request.cancel->fired()) co_return canceledError();
  if (!dialled) co_return dialled.error();
  if (request.report) reportPeer(*dialled, *request.report);
  if (!tls) {
    auto stream = std::make_unique<http::TcpStream>(std::move(*dialled));
    asio::ip::tcp::socket* socket = &stream->socket();
    co_return Connected{std::move(stream), socket};
  }
  auto secured = co_await tlsConnect(std::move(*dialled), host, request.cancel);
  if (!secured) co_return secured.error();
  asio::ip::tcp::socket* socket = &(*secured)->socket();
  co_return Connected{std::move(*secured), socket};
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
  auto connected = co_await connect(options_.dial, request);
  if (!connected) co_return connected.error();

  bool headRequest = request.method == "HEAD";
  bool gzip = addsGzip(request);
  auto exchange = std::make_shared<Exchange>(std::move(connected->stream), *connected->socket,
                                             request.cancel, headRequest);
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
