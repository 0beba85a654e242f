// TLS over a TCP socket, with OpenSSL driven on the socket's descriptor.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>

#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "http/socket_stream.hpp"

namespace frontd::http {

// The session reads and writes the non-blocking socket itself and holds record buffers only
// while a record is in flight (SSL_MODE_RELEASE_BUFFERS), so that an idle connection costs
// little more than the session's keys. Whoever makes the stream sets the session up through
// nativeHandle() and runs handshake() before any other use.
class TlsStream final : public SocketStream {
 public:
  enum class Side { Client, Server };

  // A stream over socket with a new session of ctx, which the session keeps a reference to.
  // Fails only when OpenSSL cannot make a session.
  static Result<std::unique_ptr<TlsStream>> make(Socket socket, SSL_CTX* ctx, Side side);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream() override;

  // The TLS handshake. Errors: eof or asio::ssl::error::stream_truncated when the peer closes,
  // the system's error, an OpenSSL error (asio's SSL category), operation_aborted when the
  // socket's operations are cancelled.
  asio::awaitable<std::error_code> handshake();

  // The read ends with eof after the peer's close_notify, and with stream_truncated when the
  // connection ends without one.
  asio::awaitable<IoResult> readSome(std::span<char> buf) override;
  asio::awaitable<IoResult> writeAll(std::span<const char> data) override;
  // Reads what the session holds or the socket gives, without waiting: none when the read
  // would have to wait. For the read after a readiness wait, which a wake-up left over from
  // input already read can end. When it gave none, readWantsWrite() tells whether the read
  // must first send (the answer to the peer's KeyUpdate) into a full socket, which readSome
  // waits for; otherwise the session waits for input from the socket, even when it holds the
  // start of a record.
  std::optional<IoResult> readNow(std::span<char> buf);
  bool readWantsWrite() const { return readWantsWrite_; }

  SSL* nativeHandle() { return ssl_; }

 private:
  explicit TlsStream(Socket socket) : SocketStream(std::move(socket)) {}
  bool holdsInput() const override;

  // Repeats op, an SSL_*_ex call, until it succeeds or fails otherwise than by waiting on the
  // socket; sets waited when it did wait.
  template <class Op>
  asio::awaitable<std::error_code> drive(const Op& op, bool& waited);
  asio::awaitable<void> finishLater(bool waited);

  // The session's I/O goes through socket_ by address: the stream never moves.
  SSL* ssl_ = nullptr;
  unsigned atOnce_ = 0;  // operations in a row that completed without the event loop
  // The last read found too little in the session for a record and nothing in the socket:
  // what the session holds (SSL_has_pending counts a partial record) is no input yet.
  bool awaitingInput_ = false;
  bool readWantsWrite_ = false;
};

}  // namespace frontd::http
