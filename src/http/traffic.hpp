// Gauges of the client connections that are open, per protocol, for the metrics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

namespace frontd::http {

enum class ConnectionProtocol { H1, H2 };
inline constexpr size_t kConnectionProtocols = 2;

// One thread's counts; a connection may end on another thread than it opened on, so only the
// sum over the threads means anything.
struct ConnectionGauges {
  std::array<std::atomic<int64_t>, kConnectionProtocols> open{};
};

// Starts counting open connections; without it OpenConnection does nothing. Call before
// serving starts.
void enableConnectionGauges();

// The open connections per protocol, summed over the threads. Any thread.
std::array<int64_t, kConnectionProtocols> openConnections();

// Counts one connection as open for as long as it lives, on the thread that made it.
class OpenConnection {
 public:
  explicit OpenConnection(ConnectionProtocol protocol);
  ~OpenConnection();
  // Moves the count to a new owner: a connection taken over from its server.
  OpenConnection(OpenConnection&& other) noexcept
      : counter_(std::exchange(other.counter_, nullptr)) {}
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  std::atomic<int64_t>* counter_;  // null when the gauges are off
};

}  // namespace frontd::http
