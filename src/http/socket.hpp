// The I/O objects of a worker's event loop, typed with its io_context's executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/basic_socket_acceptor.hpp>
#include <asio/basic_stream_socket.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace frontd::http {

// Every socket runs on a worker's io_context. Asio's default socket type holds the type-erased
// asio::any_io_executor: 56 bytes of its 88, where the io_context's own executor takes 8 (a
// socket of 40 bytes). A parked connection keeps its socket for as long as it idles.
using LoopExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<asio::ip::tcp, LoopExecutor>;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, LoopExecutor>;

// The event loop that a task's executor runs on: every task runs on a worker's io_context.
inline LoopExecutor loopOf(const asio::any_io_executor& executor) {
  return *executor.target<LoopExecutor>();
}

}  // namespace frontd::http
