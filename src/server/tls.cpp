// HTTPS.
#include "server/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/file.hpp"
#include "base/log.hpp"
#include "http/deadline.hpp"
#include "http/tls_stream.hpp"
#include "server/h1_connection.hpp"
#include "server/h2_connection.hpp"

namespace frontd::server {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// ALPN protocol names in wire form (length-prefixed), in the server's order of preference.
constexpr std::string_view kAlpnProtocols = "\x02h2\x08http/1.1";

constexpr std::string_view kPlainHttpReply =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
constexpr size_t kMaxDrainOnClose = 64 * 1024;
// A certificate chain or a key in PEM takes a few KiB; this leaves room for long chains.
constexpr size_t kMaxPemFileBytes = 1 << 20;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// True when the last PEM read failed only because no further PEM block was there.
bool noMorePem() {
  unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

std::string openSslText() {
  unsigned long e = ERR_peek_last_error();
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "unknown error";
}

// Encrypted keys are refused rather than prompted for.
int noPassphrase(char*, int, int, void*) { return 0; }

Result<void> useCertificateChain(SSL_CTX* ctx, const std::string& pem) {
  ERR_clear_error();
  BioPtr bio = memoryBio(pem);
  X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr);
  if (!leaf) {
    if (noMorePem()) return Error("tls: failed to find any PEM data in certificate input");
    return Error("tls: failed to parse certificate: " + openSslText());
  }
  int used = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (used != 1) return Error("tls: failed to use certificate: " + openSslText());
  while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
      X509_free(ca);
      return Error("tls: failed to use certificate chain: " + openSslText());
    }
  }
  if (!noMorePem()) return Error("tls: failed to parse certificate: " + openSslText());
  ERR_clear_error();
  return {};
}

Result<void> usePrivateKey(SSL_CTX* ctx, const std::string& pem) {
  ERR_clear_error();
  BioPtr bio = memoryBio(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
  if (!key) {
    // OpenSSL's key decoders do not tell a missing PEM block from a bad one.
    bool anyPem = pem.find("-----BEGIN ") != std::string::npos;
    ERR_clear_error();
    return Error(anyPem ? "tls: failed to parse private key"
                        : "tls: failed to find any PEM data in key input");
  }
  int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return {};
}

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void*) {
  unsigned char* selected = nullptr;
  int found = SSL_select_next_proto(
      &selected, outLength, reinterpret_cast<const unsigned char*>(kAlpnProtocols.data()),
      static_cast<unsigned>(kAlpnProtocols.size()), offered, offeredLength);
  if (found != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

std::string handshakeErrorText(const std::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason) return reason;
  }
  return systemErrorText(ec);
}

bool looksLikeHttp(std::string_view first5) {
  for (std::string_view start : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (first5 == start) return true;
  }
  return false;
}

// Ends the server's side, then reads until the client closes, so that unread input does not
// turn the close into a reset that destroys the reply in flight.
asio::awaitable<void> closeLingering(http::Socket& socket) {
  std::error_code ignored;
  socket.shutdown(http::Socket::shutdown_send, ignored);
  char scratch[512];
  for (size_t dropped = 0; dropped < kMaxDrainOnClose;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    dropped += n;
  }
  socket.close(ignored);
}

// A TLS connection opens with a handshake record (content type 22, RFC 8446 section 5.1).
// When it does not, the first five bytes tell whether the client speaks plain HTTP, which gets
// a plain-text answer. Gives the reason for the log line when the connection must end.
asio::awaitable<std::optional<std::string>> screenFirstBytes(http::Socket& socket) {
  char first = 0;
  while (true) {
    auto [ec] = co_await socket.async_wait(http::Socket::wait_read, kTuple);
    if (ec) co_return handshakeErrorText(ec);
    ssize_t n = ::recv(socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return "EOF";
    if (n > 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return systemErrorText(errno);
    }
  }
  if (first == 0x16) co_return std::nullopt;
  char head[5];
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), kTuple);
  if (ec) co_return handshakeErrorText(ec);
  if (!looksLikeHttp(std::string_view(head, n))) {
    co_return "tls: first record does not look like a TLS handshake";
  }
  co_await asio::async_write(socket, asio::buffer(kPlainHttpReply), kTuple);
  co_return "client sent an HTTP request to an HTTPS server";
}

std::string_view selectedProtocol(SSL* ssl) {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &name, &length);
  return std::string_view(reinterpret_cast<const char*>(name), name ? length : 0);
}

}  // namespace

Result<std::unique_ptr<asio::ssl::context>> makeServerTlsContext(const std::string& certFile,
                                                                 const std::string& keyFile) {
  Result<std::string> certPem = readFile(certFile, kMaxPemFileBytes);
  if (!certPem) return certPem.error();
  Result<std::string> keyPem = readFile(keyFile, kMaxPemFileBytes);
  if (!keyPem) return keyPem.error();

  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // An idle connection keeps no record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, nullptr);
  if (Result<void> r = useCertificateChain(ctx, *certPem); !r) return r.error();
  if (Result<void> r = usePrivateKey(ctx, *keyPem); !r) return r.error();
  return tls;
}

asio::awaitable<void> serveTlsConnection(http::Socket socket, std::string remoteAddr,
                                         std::shared_ptr<asio::ssl::context> tls,
                                         http::Handler& handler, ConnectionCounts::Ticket ticket,
                                         const ConnectionLimits& limits) {
  // The limit covers the plain-HTTP answer and its lingering close too. Expiry ends every
  // wait of the socket, which moves into the TLS stream on the way.
  http::Socket* handshaking = &socket;
  bool timedOut = false;
  std::optional<http::Deadline> deadline;
  if (limits.handshake.count()) {
    deadline.emplace(socket.get_executor());
    deadline->arm(limits.handshake, [&] {
      timedOut = true;
      std::error_code ignored;
      handshaking->shutdown(http::Socket::shutdown_both, ignored);
      handshaking->cancel(ignored);
    });
  }
  auto failed = [&](const std::string& reason) {
    std::string text =
        timedOut ? "handshake timeout after " + std::to_string(limits.handshake.count()) + "s"
                 : reason;
    logLine("http: TLS handshake error from " + remoteAddr + ": " + text);
  };
  if (std::optional<std::string> refused = co_await screenFirstBytes(socket)) {
    failed(*refused);
    co_await closeLingering(socket);
    co_return;
  }
  auto conn =
      http::TlsStream::make(std::move(socket), tls->native_handle(), http::TlsStream::Side::Server);
  // The connection holds the context's SSL_CTX from here on, whatever a reload does to it.
  tls.reset();
  if (!conn) {
    failed(conn.error().text());
    co_return;
  }
  handshaking = &(*conn)->socket();
  std::error_code ec = co_await (*conn)->handshake();
  if (ec || timedOut) {
    failed(handshakeErrorText(ec));
    co_return;
  }
  deadline.reset();
  // Either connection runs on its own from here, and this task ends.
  bool h2 = selectedProtocol((*conn)->nativeHandle()) == "h2";
  if (h2) {
    startH2Connection(std::move(*conn), std::move(remoteAddr), handler, std::move(ticket), limits);
  } else {
    startH1Connection(std::move(*conn), std::move(remoteAddr), handler, std::move(ticket), limits);
  }
}

}  // namespace frontd::server
