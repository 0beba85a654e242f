// TLS streams.
#include "http/tls_stream.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>

namespace frontd::http {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The session's transport: the stream's socket, read with recv and written with send. OpenSSL's
// own socket BIO writes with write(2), whose SIGPIPE would end the process when a peer resets
// the connection; and going through the socket object, a closed stream fails with EBADF
// instead of touching a descriptor number that another connection may have been given.
int socketOf(BIO* bio) { return static_cast<Socket*>(BIO_get_data(bio))->native_handle(); }

bool mustRetry(int error) { return wouldBlock(error) || error == EINTR; }

int bioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(socketOf(bio), data, static_cast<size_t>(length), 0);
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  if (n < 0 && mustRetry(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int bioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(socketOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && mustRetry(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

long bioControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    // The record layer asks after a read of 0 bytes, to report an EOF without close_notify.
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "frontd socket");
    if (m) {
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_ctrl(m, bioControl);
    }
    return m;
  }();
  return method;
}

// The stream's error for a failed OpenSSL call, with the codes that asio's SSL streams give.
std::error_code failure(int reason, int systemError) {
  // The earliest queued error is the cause; later ones only add context.
  unsigned long queued = ERR_get_error();
  ERR_clear_error();
  if (reason == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (ERR_GET_LIB(queued) == ERR_LIB_SSL &&
      ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return asio::ssl::error::stream_truncated;
  }
  if (queued != 0) {
    return std::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  }
  if (reason == SSL_ERROR_SYSCALL && systemError != 0) {
    return std::error_code(systemError, std::system_category());
  }
  if (reason == SSL_ERROR_SYSCALL) return asio::ssl::error::stream_truncated;
  return asio::ssl::error::unexpected_result;
}

}  // namespace

Result<std::unique_ptr<TlsStream>> TlsStream::make(Socket socket, SSL_CTX* ctx, Side side) {
  std::error_code ec;
  // OpenSSL's calls must never block the worker.
  socket.non_blocking(true, ec);
  if (ec) return Error("tls: " + systemErrorText(ec));
  std::unique_ptr<TlsStream> stream(new TlsStream(std::move(socket)));
  stream->ssl_ = SSL_new(ctx);
  BIO* bio = stream->ssl_ && socketMethod() ? BIO_new(socketMethod()) : nullptr;
  if (!bio) {
    ERR_clear_error();
    return Error("tls: cannot make a session: out of memory");
  }
  BIO_set_data(bio, &stream->socket_);
  BIO_set_init(bio, 1);
  SSL_set_bio(stream->ssl_, bio, bio);
  // Partial writes let writeAll go on from where a full socket stopped it; read-ahead takes
  // what the socket holds in one call, as many records as fit, and SSL_has_pending tells.
  SSL_set_mode(stream->ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(stream->ssl_, 1);
  if (side == Side::Server) {
    SSL_set_accept_state(stream->ssl_);
  } else {
    SSL_set_connect_state(stream->ssl_);
  }
  return stream;
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

template <class Op>
asio::awaitable<std::error_code> TlsStream::drive(const Op& op, bool& waited) {
  while (true) {
    ERR_clear_error();
    errno = 0;
    int done = op();
    int systemError = errno;
    if (done == 1) co_return std::error_code();
    int reason = SSL_get_error(ssl_, done);
    if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
      co_return failure(reason, systemError);
    }
    Socket::wait_type wait = reason == SSL_ERROR_WANT_READ ? Socket::wait_read : Socket::wait_write;
    waited = true;
    auto [ec] = co_await socket_.async_wait(wait, kTuple);
    if (ec) co_return ec;
  }
}

// As TcpStream's, an operation that completes at once returns at once, and every
// kMaxAtOnce-th of those in a row goes through the event loop first, so that the worker's
// other tasks run.
asio::awaitable<void> TlsStream::finishLater(bool waited) {
  if (waited) {
    atOnce_ = 0;
  } else if (++atOnce_ == TcpStream::kMaxAtOnce) {
    atOnce_ = 0;
    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
  }
}

asio::awaitable<std::error_code> TlsStream::handshake() {
  bool waited = false;
  auto step = [this] { return SSL_do_handshake(ssl_); };
  std::error_code ec = co_await drive(step, waited);
  co_await finishLater(waited);
  co_return ec;
}

asio::awaitable<IoResult> TlsStream::readSome(std::span<char> buf) {
  bool waited = false;
  size_t n = 0;
  std::error_code ec;
  auto read = [&] { return SSL_read_ex(ssl_, buf.data(), buf.size(), &n); };
  if (!buf.empty()) ec = co_await drive(read, waited);
  awaitingInput_ = false;
  readWantsWrite_ = false;
  co_await finishLater(waited);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TlsStream::writeAll(std::span<const char> data) {
  bool waited = false;
  size_t written = 0;
  std::error_code ec;
  while (!ec && written < data.size()) {
    size_t n = 0;
    auto write = [&] {
      return SSL_write_ex(ssl_, data.data() + written, data.size() - written, &n);
    };
    ec = co_await drive(write, waited);
    written += n;
  }
  co_await finishLater(waited);
  co_return IoResult{ec, written};
}

// One SSL_read gives one record: the records that read-ahead already holds are taken as well,
// as far as buf has room, so that the caller handles them together.
std::optional<IoResult> TlsStream::readNow(std::span<char> buf) {
  size_t got = 0;
  while (true) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int done = SSL_read_ex(ssl_, buf.data() + got, buf.size() - got, &n);
    int systemError = errno;
    int reason = done == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, done);
    awaitingInput_ = reason == SSL_ERROR_WANT_READ;
    readWantsWrite_ = reason == SSL_ERROR_WANT_WRITE;
    if (done == 1) {
      got += n;
      if (got < buf.size() && SSL_has_pending(ssl_)) continue;
      return IoResult{{}, got};
    }
    if (!awaitingInput_ && !readWantsWrite_) return IoResult{failure(reason, systemError), got};
    ERR_clear_error();
    if (got == 0) return std::nullopt;
    return IoResult{{}, got};
  }
}

bool TlsStream::holdsInput() const {
  // Decrypted bytes, and records that read-ahead took from the socket but that are not yet
  // decrypted (a client that pipelines sends several records in one segment).
  return SSL_pending(ssl_) > 0 || (SSL_has_pending(ssl_) && !awaitingInput_);
}

}  // namespace frontd::http
