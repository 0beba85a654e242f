// Gauges of open client connections.
#include "http/traffic.hpp"

#include "base/per_thread.hpp"

namespace frontd::http {

namespace {

// Made before the workers start and never destroyed: connections left on the loops when
// serving ends are destroyed later than static objects might be.
PerThread<ConnectionGauges>* gauges = nullptr;

}  // namespace

void enableConnectionGauges() {
  if (!gauges) gauges = new PerThread<ConnectionGauges>();
}

std::array<int64_t, kConnectionProtocols> openConnections() {
  std::array<int64_t, kConnectionProtocols> sum{};
  if (!gauges) return sum;
  gauges->forEach([&](ConnectionGauges& thread) {
    for (size_t i = 0; i < kConnectionProtocols; ++i) {
      sum[i] += thread.open[i].load(std::memory_order_relaxed);
    }
  });
  return sum;
}

OpenConnection::OpenConnection(ConnectionProtocol protocol)
    : counter_(gauges ? &gauges->local().open[static_cast<size_t>(protocol)] : nullptr) {
  if (counter_) counter_->fetch_add(1, std::memory_order_relaxed);
}

OpenConnection::~OpenConnection() {
  if (counter_) counter_->fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace frontd::http
