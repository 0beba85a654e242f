// The listening socket and the accept loop that hands connections to the workers.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace frontd::server {

// Opens a listening socket on address ("host:port" or ":port"; no host means every local
// address, IPv6 and IPv4 on one dual-stack socket, or IPv4 alone without IPv6). Errors read
// like "listen tcp :80: bind: permission denied".
Result<asio::ip::tcp::acceptor> openListener(asio::io_context& ctx, const std::string& address);

// The address as text for log lines: "127.0.0.1:5000", "[::1]:5000"; IPv4-mapped IPv6
// addresses are written as IPv4.
std::string addressText(const asio::ip::tcp::endpoint& endpoint);

// The wait before the next accept after `failures` temporary failures in a row (one or more):
// 5 ms, doubling, at most 1 s.
std::chrono::milliseconds acceptRetryDelay(int failures);

// Accepts connections for ever, each into a socket on the io_context that nextWorker() names
// and then given to serveConnection (called on the accepting task; it must hand the socket to
// its worker). Temporary failures (out of descriptors or memory, a connection aborted before
// it was accepted) are logged and retried; any other ends the loop with its error.
using ConnectionStarter = std::function<void(asio::ip::tcp::socket, std::string remoteAddr)>;
asio::awaitable<Error> acceptLoop(asio::ip::tcp::acceptor& acceptor,
                                  std::function<asio::io_context&()> nextWorker,
                                  ConnectionStarter serveConnection);

}  // namespace frontd::server
