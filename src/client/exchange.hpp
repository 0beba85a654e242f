// One request's connection to its back-end, from the request head to the end of the reply.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "client/reply_parser.hpp"
#include "http/cancellation.hpp"
#include "http/event.hpp"
#include "http/request.hpp"
#include "http/socket.hpp"
#include "http/stream.hpp"

namespace frontd::client {

// Shared by the reply's body and the task that writes the request body; lives on the
// request's worker. The connection is closed when the reply body ends or is given up, when
// the exchange fails, or when the request's cancellation fires; the exchange must be closed
// before that cancellation is destroyed.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  // socket is the TCP connection under stream.
  Exchange(std::unique_ptr<http::Stream> stream, http::Socket& socket, http::Cancellation* cancel,
           bool headRequest);
  ~Exchange() { close(); }

  // Writes head, then the request body on a task of its own while the reply is read, and
  // gives the final reply's head as soon as it has arrived. Informational replies are handed
  // to request.onInformational on the way. The request must outlive the exchange's opening
  // (its body and trailer are read until the exchange closes).
  asio::awaitable<Result<ReplyHead>> send(const http::Request& request, const std::string& head);

  // The next bytes of the final reply's body; eof at its end, when its trailer fields are
  // added to trailer and the connection is closed. operation_aborted once cancelled. Keeps the
  // exchange alive until it completes.
  asio::awaitable<http::IoResult> readBody(std::span<char> buf, http::Header& trailer);
  // What readBody would give without waiting: bytes parsed and not yet taken, or the end when
  // no request body is still being sent; none otherwise.
  std::optional<http::IoResult> readReady(std::span<char> buf, http::Header& trailer);
  // The rest of the body on a plain connection, when none of it has been read into this
  // process yet; and the bytes of it taken off the connection by other means, with the
  // connection's failure that ended the taking, which the next read of the body gives.
  http::RawRest rawRest();
  void rawMoved(uint64_t n, std::error_code failure);

  // After a 101, once the request body is out of the way (waitForRequestBody): the bytes
  // already read past the reply's head, then the connection, handed over for good. Taking the
  // connection closes the exchange but not the connection, which is its new owner's to close,
  // so that nothing of the exchange need stay for the tunnel's life.
  std::string takeRest();
  std::unique_ptr<http::Stream> takeConnection();
  // Waits until the task that writes the request body has ended (sent, failed or stopped), and
  // rethrows what escaped it, for the request's task to handle like its own. A wait that is
  // cancelled closes the exchange, which stops the writer, and waits on for its end.
  asio::awaitable<void> waitForRequestBody();

  bool closed() const { return closed_; }
  bool canceled() const { return canceled_; }
  // Closes the connection and stops the request body's task. Safe to call twice.
  void close();

 private:
  class GuardedBody;
  static asio::awaitable<void> writeRequestBody(std::shared_ptr<Exchange> self,
                                                const http::Request* request);
  void requestBodyEnded(std::exception_ptr failure);
  // Makes the coming close of the connection an abortive one.
  void closeWithReset();
  void rethrowWriterFailure();
  // The reply has been read to its end: its trailer fields go to trailer, and the connection
  // is closed, with a reset when nothing of the request is left to send.
  void endBody(http::Header& trailer);
  // Ends an exchange that gives no final head with error, or with the request body's failure
  // that came first.
  asio::awaitable<Result<ReplyHead>> givenUp(Error error);
  // A read from the connection into the parser, in two plain halves around the stream's own
  // read (a coroutine of its own would cost a frame per read): fillRefused gives what the read
  // gives without being made (the exchange closed, or an earlier failure, which every later
  // read gives again), filled what it gives once made into `into`: a socket error,
  // BodyError::Malformed or Truncated (text in parseError_), or operation_aborted on
  // cancellation. Bytes read into the read buffer are fed to the parser; with bodyInPlace
  // (`into` at most parser_.bodyBytesToRead() bytes of the caller's) they stay where they are.
  std::optional<http::IoResult> fillRefused() const;
  http::IoResult filled(http::IoResult got, std::span<char> into, bool bodyInPlace);
  // Where a read goes when the bytes go to the parser: the read buffer (empty once released).
  std::span<char> readSpace();
  Error headError(const std::error_code& ec) const;

  std::unique_ptr<http::Stream> stream_;
  http::Socket& socket_;
  http::Cancellation::Subscription cancelSubscription_;
  ReplyParser parser_;
  Buffer readBuf_;
  size_t bodyTaken_ = 0;
  std::optional<Error> parseError_;
  std::error_code parseFailure_;
  std::error_code movedFailure_;  // of the connection, met while bytes were moved past us
  bool closed_ = false;
  bool canceled_ = false;
  bool ended_ = false;

  // The request body's task: stopped through writerCancel_ and by giving up requestBody_ (its
  // source, set while it runs), and ended, whatever happened in it, by requestBodyEnded, which
  // clears writerRunning_ and notifies writerDone_.
  http::Body* requestBody_ = nullptr;
  asio::cancellation_signal writerCancel_;
  http::Event writerDone_;
  bool writerRunning_ = false;
  std::optional<Error> writerError_;
  std::exception_ptr writerFailure_;
};

}  // namespace frontd::client
