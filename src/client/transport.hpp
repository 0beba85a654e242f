// The HTTP/1.1 client: one request, one connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/cancellation.hpp"
#include "http/exchanger.hpp"
#include "http/socket.hpp"

namespace frontd::client {

// Opens a connection to address ("host:port", IPv6 in brackets) over network ("tcp"),
// honouring cancel (which may be null); runs on the request's worker.
using DialFunction = std::function<asio::awaitable<Result<http::Socket>>(
    http::Cancellation* cancel, std::string network, std::string address)>;

struct TransportOptions {
  // Replaces the client's own dialling (client::dial) when set.
  DialFunction dial;
};

// Sends one request to the back-end that its URL names, over a connection of its own that
// carries nothing else: TCP, with TLS for "https" (a client configuration made for this
// request), HTTP/1.1 only. No proxy, no retries, no timeouts of its own. When the request names
// no "Accept-Encoding" nor "Range" and is not HEAD, it asks for gzip and gives a gzip reply
// decompressed, without "Content-Encoding" and "Content-Length". The connection is closed when
// the reply's body ends or is closed or destroyed, when the exchange fails, or when the
// request's cancellation fires, which ends any step at once with "request canceled". The
// reply must not outlive the request's cancellation.
class Transport final : public http::Exchanger {
 public:
  explicit Transport(TransportOptions options = {}) : options_(std::move(options)) {}
  asio::awaitable<Result<std::unique_ptr<http::UpstreamReply>>> RoundTrip(
      http::Request& request) override;

 private:
  TransportOptions options_;
};

}  // namespace frontd::client
