// The client's connection as an HTTP/1.x server connection holds it: the socket, and the reader
// of the requests that come on it.
#pragma once

#include <memory>

#include "http/reply_writer.hpp"
#include "http/socket_stream.hpp"
#include "server/h1_client_watch.hpp"
#include "server/h1_reader.hpp"

namespace frontd::server {

// Whoever holds this record holds the socket: the readiness callback of a parked connection,
// or the task that serves its requests. While a request is served, its reader, client watch
// and reply writer borrow the socket from here, and a takeover moves it out to the handler;
// from then on the record no longer touches it, and takenOver() tells the borrowers so.
// docs/architecture.md ("Who owns what") has the whole table. Used on the connection's worker.
class ClientConnection {
 public:
  explicit ClientConnection(std::unique_ptr<http::SocketStream> socket)
      : socket_(std::move(socket)), reader_(*socket_) {}
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // The socket, until a takeover.
  http::SocketStream& socket() { return *socket_; }
  RequestReader& reader() { return reader_; }
  bool takenOver() const { return socket_ == nullptr; }
  // Serving is ending: the connection closes after the reply in progress, whose head, when
  // not yet sent, says so ("Connection: close").
  void closeAfterReply() { closeWanted_ = true; }
  bool closeWanted() const { return closeWanted_; }

  // Hands the socket over, once, with the bytes read past the request: the reader's, which
  // is spent then, and the watch's, which is stopped. Its task may still be finishing a read:
  // the stream given out then waits for it and yields its bytes first (ClientWatch).
  http::Takeover takeOver(ClientWatch& watch);

 private:
  std::unique_ptr<http::SocketStream> socket_;
  RequestReader reader_;
  bool closeWanted_ = false;
};

}  // namespace frontd::server
