// The server's counters, kept per thread and summed in the Prometheus text format.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/per_thread.hpp"
#include "config.hpp"

namespace frontd::handler {

// The endpoints that requests are counted by: one label per configured host value that routing
// can reach (key and domain joined, as the client writes it), and "(none)" for the host values
// without an entry.
class EndpointLabels {
 public:
  static constexpr size_t kNone = 0;

  explicit EndpointLabels(const DomainTable& domains);
  // The label index of a host value; looks up without allocating.
  size_t indexOf(std::string_view host) const;
  const std::string& text(size_t index) const { return texts_[index]; }
  size_t size() const { return texts_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  std::vector<std::string> texts_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> indexes_;
};

// What one finished request adds to the counters.
struct RequestSample {
  size_t endpoint = EndpointLabels::kNone;
  int status = 0;  // 0 when the request ended before a status was written
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
  std::chrono::nanoseconds duration{};
  bool backendFailed = false;  // the server answered 502 or 504 for want of a back-end reply
};

// The request counters by endpoint and status class, bytes, back-end failures, durations as
// histograms, open tunnels, and (from the server) open connections by protocol. Each thread
// counts into counters of its own with relaxed atomics, so recording takes no lock and shares
// no cache line; render() sums them at scrape time.
class Metrics {
 public:
  // Upper bounds of the duration histogram's buckets, in seconds; the last bucket is +Inf.
  static constexpr std::array<double, 11> kDurationBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                             0.5,   1,    2.5,   5,    10};

  Metrics(EndpointLabels labels, std::chrono::system_clock::time_point started);

  const EndpointLabels& labels() const { return labels_; }
  // Any thread; the first call on a thread allocates that thread's counters.
  void record(const RequestSample& sample);
  void tunnelOpened();
  void tunnelClosed();

  // The exposition text, version 0.0.4. Any thread, while others record.
  std::string render() const;

 private:
  // Status classes 1xx to 5xx, and "none" for a request that ended without a status.
  static constexpr size_t kStatusClasses = 6;
  struct EndpointCounters {
    std::array<std::atomic<uint64_t>, kStatusClasses> requests{};
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<uint64_t> backendFailures{0};
    std::array<std::atomic<uint64_t>, kDurationBounds.size() + 1> durationBuckets{};
    std::atomic<uint64_t> durationNanos{0};
  };
  struct ThreadCounters {
    // Made at the thread's first record, published for render() to read.
    std::atomic<EndpointCounters*> endpoints{nullptr};
    std::unique_ptr<EndpointCounters[]> owned;
    std::atomic<int64_t> openTunnels{0};
  };
  struct Totals;

  EndpointCounters* endpointsOfThisThread();
  Totals sum() const;

  EndpointLabels labels_;
  double startedSeconds_;
  mutable PerThread<ThreadCounters> threads_;
};

}  // namespace frontd::handler
