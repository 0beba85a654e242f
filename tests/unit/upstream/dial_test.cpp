// dialCached: the cached address with the port of the address asked for.
#include "upstream/dial.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

namespace frontd::upstream {
namespace {

using asio::ip::tcp;

// Listens on a loopback address, dials it through dialCached and checks which address was reached,
// for IPv4 and IPv6 in turn. Both ends run as coroutines on one io_context.
TEST(DialCached, ConnectsToTheCachedAddressOnTheAskedPort) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    asio::io_context io;
    // Shared by the three set-up steps. Each runs only if the one before succeeded, so the first
    // error is kept.
    std::error_code unbindable;
    http::Acceptor listener(io);
    tcp::endpoint local(asio::ip::make_address(ip), 0);
    listener.open(local.protocol(), unbindable);
    if (!unbindable) listener.bind(local, unbindable);
    if (!unbindable) listener.listen(asio::socket_base::max_listen_connections, unbindable);
    if (unbindable) {
      ADD_FAILURE() << "loopback " << ip << " unavailable: " << unbindable.message();
      continue;
    }
    std::string port = std::to_string(listener.local_endpoint().port());
    // Both results start empty, so an accept or a dial that never finished differs from one that
    // ended well.
    std::optional<tcp::endpoint> peerSaw;
    std::optional<std::string> dialError;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          http::Socket accepted = co_await listener.async_accept(asio::use_awaitable);
          // The local end of the accepted connection is the address the dialler connected to.
          peerSaw = accepted.local_endpoint();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The host of the address plays no part: it need not even resolve.
          auto dialled = co_await dialCached(ip)(nullptr, "tcp", "backend.invalid:" + port);
          dialError = dialled ? "" : dialled.error().text();
        },
        asio::detached);
    // Returns early once both coroutines end. After a failed dial the accept would wait on, and
    // the limit stops it.
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(dialError, "");
    ASSERT_TRUE(peerSaw.has_value());
    EXPECT_EQ(peerSaw->address(), asio::ip::make_address(ip));
  }
}

}  // namespace
}  // namespace frontd::upstream
