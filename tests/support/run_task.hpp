// Runs a coroutine, and everything it spawns, to its end on an event loop of its own: the
// unit tests' and the fuzz targets' way of driving the server's and the client's tasks
// without a worker.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace frontd::testing {

// Gives the task's result; what the task throws reaches the caller (a fuzzer then reports it
// as a crash with its input).
template <class T>
T runTask(asio::awaitable<T> task) {
  asio::io_context io;
  std::exception_ptr failure;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void runTask(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace frontd::testing
