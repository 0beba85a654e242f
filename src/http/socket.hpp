// The I/O objects of a worker's event loop, typed with its io_context's executor.
#pragma once

#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/basic_socket_acceptor.hpp>
#include <asio/basic_stream_socket.hpp>
#include <asio/detail/handler_work.hpp>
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

// How a completion of an operation on such a socket reaches a task's handler, whose executor is
// the type-erased one. Asio compares the two executors only when they are of one type; for a
// concrete socket executor it would count work on the handler's and run every completion
// through its execute(), an allocated function and two virtual calls. Here, as Asio does for
// equal executors, a handler on the socket's own event loop is called at once. Declared with
// the socket types, before any operation on them is instantiated.
template <>
class asio::detail::handler_work_base<asio::any_io_executor, frontd::http::LoopExecutor> {
 public:
  handler_work_base(bool ioOwnsWork, const asio::any_io_executor& ex,
                    const frontd::http::LoopExecutor& io) noexcept
      : executor_(!ioOwnsWork && sameLoop(ex, io)
                      ? asio::any_io_executor()
                      : asio::prefer(ex, asio::execution::outstanding_work.tracked)) {}

  bool owns_work() const noexcept { return !!executor_; }

  template <typename Function, typename Handler>
  void dispatch(Function& function, Handler&) {
    asio::execution::execute(asio::prefer(executor_, asio::execution::blocking.possibly),
                             std::move(function));
  }

 private:
  static bool sameLoop(const asio::any_io_executor& ex, const frontd::http::LoopExecutor& io) {
    const auto* loop = ex.target<frontd::http::LoopExecutor>();
    return loop && *loop == io;
  }

  asio::any_io_executor executor_;
};
