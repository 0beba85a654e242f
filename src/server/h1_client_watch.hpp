// Notices a client that goes away while its request's handler runs, by reading the
// connection in the background once the request body has been consumed.
#pragma once

#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "http/cancellation.hpp"
#include "http/stream.hpp"

namespace frontd::server {

// Used on the connection's worker only. The watch task fires cancel when the connection
// reaches its end or fails; bytes that it reads meanwhile (pipelined requests, or the first
// bytes of a new protocol) are kept, up to a small buffer's worth, past which it stops
// watching: the client is sending, not gone. The buffer exists only while the task runs or
// holds bytes.
class ClientWatch {
 public:
  ClientWatch(http::Stream& conn, http::Cancellation& cancel, const asio::any_io_executor& ex);
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Starts the watch task once the caller's task lets the worker run it, unless a stop has been
  // asked for by then; later calls do nothing.
  void start();
  // Asks the task to end (it no longer fires cancel) and returns at once.
  void requestStop();
  // Asks the task to end and waits until it has.
  asio::awaitable<void> stop();

  // True when the task saw the client's end or an error.
  bool clientGone() const;
  // The bytes the task read, once it has ended; valid until the watch is destroyed.
  std::string_view bytes() const;
  // After requestStop(): conn (the connection passed in) wrapped so that its first read waits
  // for the task to end and yields the task's bytes before the connection's own; once they
  // are consumed, nothing of the watch is left but the wrapper's pointers.
  std::unique_ptr<http::Stream> wrapForTakeover(std::unique_ptr<http::Stream> conn);

  // Shared by the watch task and a taken-over connection; defined where they are.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace frontd::server
