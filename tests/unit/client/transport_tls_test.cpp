// The client's TLS against a loopback back-end whose certificate a test CA signed; the CA is
// the only trusted root, through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>

#include <asio/ssl.hpp>

#include "backend.hpp"
#include "client/dialer.hpp"
#include "client/transport.hpp"
#include "url/url.hpp"

namespace frontd::client {
namespace {

using namespace testing;
using asio::ip::tcp;

class TransportTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/frontd-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    std::string script = "cd " + dir +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                         " -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=frontd-test-ca"
                         " -addext basicConstraints=critical,CA:TRUE"
                         " -addext keyUsage=keyCertSign,cRLSign"
                         " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                         " -keyout server.key -out server.csr -subj /CN=localhost"
                         " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
                         " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
                         " -CAcreateserial -out server.pem -days 2 -extfile ext.cnf";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
    // Read when the first TLS client configuration is made, which comes after this.
    setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

  // Serves one TLS connection: handshake, the request head, a fixed reply. Records the server
  // name the client indicated, or "none".
  void serveOnce(std::string& serverName, bool& handshook) {
    spawn(io, [&]() -> asio::awaitable<void> {
      asio::ssl::context config(asio::ssl::context::tls_server);
      config.use_certificate_chain_file(dir + "/server.pem");
      config.use_private_key_file(dir + "/server.key", asio::ssl::context::pem);
      asio::ssl::stream<tcp::socket> tls(co_await backend.accept(), config);
      auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
      handshook = !ec;
      if (ec) co_return;
      const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
      serverName = name ? name : "none";
      std::string buffered;
      co_await readHead(tls, buffered);
      co_await writeText(tls, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
    });
  }

  static inline std::string dir;
  asio::io_context io;
  Backend backend{io};
};

TEST_F(TransportTlsTest, VerifiesTheChainAndTheTargetName) {
  struct Row {
    const char* host;  // the target's host; every row connects to the loopback back-end
    bool trusted;
    const char* serverName;  // the SNI the back-end saw
  };
  const std::vector<Row> rows = {
      {"localhost", true, "localhost"},
      {"127.0.0.1", true, "none"},  // an IP literal is checked, but never sent as SNI
      {"other.example", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    std::string serverName;
    bool handshook = false;
    serveOnce(serverName, handshook);
    spawn(io, [&]() -> asio::awaitable<void> {
      http::Request request;
      request.method = "GET";
      request.url = *url::parse("https://" + std::string(row.host) + ":" +
                                std::to_string(backend.port()) + "/");
      request.host = "front.example";
      uint16_t port = backend.port();
      Transport transport(
          TransportOptions{[port](http::Cancellation* cancel, std::string network, std::string) {
            return dial(cancel, std::move(network), "127.0.0.1:" + std::to_string(port));
          }});
      auto reply = co_await transport.RoundTrip(request);
      EXPECT_EQ(reply.ok(), row.trusted) << (reply ? "" : reply.error().text());
      if (!reply) {
        EXPECT_EQ(reply.error().text(), "tls: failed to verify certificate: hostname mismatch");
        co_return;
      }
      char buf[64];
      http::IoResult got = co_await (*reply)->body->read(buf);
      EXPECT_EQ(std::string(buf, got.n), "secure");
    });
    runBounded(io);
    io.restart();
    EXPECT_EQ(handshook, row.trusted);
    EXPECT_EQ(serverName, row.serverName);
  }
}

TEST_F(TransportTlsTest, DialsANameByItself) {
  std::string serverName;
  bool handshook = false;
  serveOnce(serverName, handshook);
  spawn(io, [&]() -> asio::awaitable<void> {
    http::Request request;
    request.method = "GET";
    request.url = *url::parse("https://localhost:" + std::to_string(backend.port()) + "/");
    Transport transport;
    auto reply = co_await transport.RoundTrip(request);
    EXPECT_TRUE(reply.ok()) << (reply ? "" : reply.error().text());
  });
  runBounded(io);
  EXPECT_EQ(serverName, "localhost");
}

}  // namespace
}  // namespace frontd::client
