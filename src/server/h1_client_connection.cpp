// The client's connection of an HTTP/1.x server connection.
#include "server/h1_client_connection.hpp"

namespace frontd::server {

http::Takeover ClientConnection::takeOver(ClientWatch& watch) {
  watch.requestStop();
  http::Takeover takeover;
  takeover.buffered = reader_.takeBuffered();
  takeover.conn = watch.wrapForTakeover(std::move(socket_));
  return takeover;
}

}  // namespace frontd::server
