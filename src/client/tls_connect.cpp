// TLS to back-ends.
#include "client/tls_connect.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <asio/ip/address.hpp>
#include <asio/ssl/context.hpp>

#include "client/lookup.hpp"

namespace frontd::client {

namespace {

// The system's trusted roots, read once: parsing the whole bundle for every request would cost
// milliseconds each time. Each request's configuration shares the read-only store.
X509_STORE* trustedRoots() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    return s;
  }();
  return store;
}

Result<std::unique_ptr<http::TlsStream>> makeSsl(http::Socket socket,
                                                 const std::string& serverName) {
  asio::ssl::context config(asio::ssl::context::tls_client);
  SSL_CTX_set1_cert_store(config.native_handle(), trustedRoots());
  config.set_verify_mode(asio::ssl::verify_peer);
  // The SSL object keeps its own reference to the configuration.
  auto ssl = http::TlsStream::make(std::move(socket), config.native_handle(),
                                   http::TlsStream::Side::Client);
  if (!ssl) return ssl.error();
  SSL* handle = (*ssl)->nativeHandle();
  std::error_code notLiteral;
  asio::ip::make_address(serverName, notLiteral);
  bool named = notLiteral
                   ? SSL_set_tlsext_host_name(handle, serverName.c_str()) == 1 &&
                         SSL_set1_host(handle, serverName.c_str()) == 1
                   : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), serverName.c_str()) == 1;
  if (!named) return Error("tls: invalid server name " + serverName);
  return ssl;
}

}  // namespace

void loadTrustedRoots() {
  // The library reads its configuration file (system-wide TLS defaults) when the first TLS
  // configuration is made, and never again, whatever the outcome.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  trustedRoots();
}

asio::awaitable<Result<std::unique_ptr<http::TlsStream>>> tlsConnect(http::Socket socket,
                                                                     const std::string& serverName,
                                                                     http::Cancellation* cancel) {
  if (cancel && cancel->fired()) co_return canceledError();
  auto ssl = makeSsl(std::move(socket), serverName);
  if (!ssl) co_return ssl.error();
  http::TlsStream& stream = **ssl;
  http::Cancellation::Subscription subscription;
  if (cancel) {
    subscription = cancel->onFire([&stream] {
      std::error_code ignored;
      stream.socket().cancel(ignored);
    });
  }
  std::error_code ec = co_await stream.handshake();
  subscription.reset();
  if (cancel && cancel->fired()) co_return canceledError();
  if (ec) {
    long verified = SSL_get_verify_result(stream.nativeHandle());
    if (verified != X509_V_OK) {
      co_return Error(std::string("tls: failed to verify certificate: ") +
                      X509_verify_cert_error_string(verified));
    }
    co_return Error("tls handshake: " + systemErrorText(ec));
  }
  co_return std::move(*ssl);
}

}  // namespace frontd::client
