// The client's connection of an HTTP/1.x server connection.
#include "server/h1_client_connection.hpp"

#include "server/handler_call.hpp"

namespace frontd::server {

namespace {

// A taken-over connection with what counts it as open, which goes with it.
class CountedConnection final : public http::Stream {
 public:
  CountedConnection(std::unique_ptr<http::Stream> conn, ConnectionCounts::Ticket ticket,
                    http::OpenConnection open)
      : ticket_(std::move(ticket)), open_(std::move(open)), conn_(std::move(conn)) {}

  asio::awaitable<http::IoResult> readSome(std::span<char> buf) override {
    return conn_->readSome(buf);
  }
  asio::awaitable<http::IoResult> writeAll(std::span<const char> data) override {
    return conn_->writeAll(data);
  }
  asio::awaitable<http::IoResult> writeGathered(
      std::span<const std::span<const char>> pieces) override {
    return conn_->writeGathered(pieces);
  }
  asio::awaitable<std::error_code> waitReadable() override { return conn_->waitReadable(); }
  void shutdownSend() override { conn_->shutdownSend(); }
  void close() override { conn_->close(); }
  http::TcpStream* plain() override { return conn_->plain(); }
  void plainMoved(uint64_t received, uint64_t sent) override { conn_->plainMoved(received, sent); }

 private:
  // Declared last, so destroyed first: the connection is closed before it stops being counted.
  ConnectionCounts::Ticket ticket_;
  http::OpenConnection open_;
  std::unique_ptr<http::Stream> conn_;
};

}  // namespace

http::Takeover ClientConnection::takeOver(ClientWatch& watch) {
  watch.requestStop();
  http::Takeover takeover;
  takeover.buffered = reader_.takeBuffered();
  takeover.conn = std::make_unique<CountedConnection>(watch.wrapForTakeover(std::move(socket_)),
                                                      std::move(ticket_), std::move(open_));
  takeover.ended = [remoteAddr = remoteAddr_](std::exception_ptr failure) {
    if (failure) logOutcome(outcomeOf(failure), "http", remoteAddr);
  };
  return takeover;
}

}  // namespace frontd::server
