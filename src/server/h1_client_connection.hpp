// The client's connection as an HTTP/1.x server connection holds it: the socket, and the reader
// of the requests that come on it.
#pragma once

#include <memory>
#include <string>

#include "http/reply_writer.hpp"
#include "http/socket_stream.hpp"
#include "http/traffic.hpp"
#include "server/h1_client_watch.hpp"
#include "server/h1_reader.hpp"
#include "server/workers.hpp"

namespace frontd::server {

// Whoever holds this record holds the socket, and with it what counts the connection as open
// (its ticket and gauge): the readiness callback of a parked connection, or the task that
// serves its requests. While a request is served, its reader, client watch and reply writer
// borrow the socket from here, and a takeover moves it out, counts and all, to the handler;
// from then on the record no longer touches it, and takenOver() tells the borrowers so.
// docs/architecture.md ("Who owns what") has the whole table. Used on the connection's worker.
class ClientConnection {
 public:
  ClientConnection(std::unique_ptr<http::SocketStream> socket, std::string remoteAddr,
                   ConnectionCounts::Ticket ticket)
      : socket_(std::move(socket)),
        reader_(*socket_),
        remoteAddr_(std::move(remoteAddr)),
        ticket_(std::move(ticket)) {}
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // The socket, until a takeover.
  http::SocketStream& socket() { return *socket_; }
  RequestReader& reader() { return reader_; }
  // The client's host:port.
  const std::string& remoteAddr() const { return remoteAddr_; }
  // The list the connection joins to be drained, if any.
  DrainList* drainList() const { return ticket_.drainList(); }
  bool takenOver() const { return socket_ == nullptr; }
  // Serving is ending: the connection closes after the reply in progress, whose head, when
  // not yet sent, says so ("Connection: close").
  void closeAfterReply() { closeWanted_ = true; }
  bool closeWanted() const { return closeWanted_; }

  // Hands the socket over, once, with the bytes read past the request: the reader's, which
  // is spent then, and the watch's, which is stopped. Its task may still be finishing a read:
  // the stream given out then waits for it and yields its bytes first (ClientWatch). The
  // stream keeps the connection counted until it is destroyed, and the takeover's end logs
  // what escaped its new owner's task as a request's failure would be.
  http::Takeover takeOver(ClientWatch& watch);

 private:
  std::unique_ptr<http::SocketStream> socket_;
  RequestReader reader_;
  std::string remoteAddr_;
  ConnectionCounts::Ticket ticket_;
  http::OpenConnection open_{http::ConnectionProtocol::H1};
  bool closeWanted_ = false;
};

}  // namespace frontd::server
