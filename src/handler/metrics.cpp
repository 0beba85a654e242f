// The counters and their exposition text.
#include "handler/metrics.hpp"

#include <algorithm>
#include <charconv>

#include "http/traffic.hpp"

namespace frontd::handler {

namespace {

// Positions must match statusClass(): five classes in order, then the catch-all last. render()
// reads kStatusClasses entries from here.
constexpr std::array<std::string_view, 6> kStatusClassLabels = {"1xx", "2xx", "3xx",
                                                                "4xx", "5xx", "none"};
// Indexed by position in the result of http::openConnections(), so the order must follow that
// array.
constexpr std::array<std::string_view, http::kConnectionProtocols> kProtocolLabels = {"h1", "h2"};

// 404 gives 404 / 100 - 1 = 3, the "4xx" slot; 0 or 600 falls outside the range and gives 5,
// "none". The result is thus a valid index for any status.
size_t statusClass(int status) {
  if (status >= 100 && status <= 599) return static_cast<size_t>(status / 100 - 1);
  return kStatusClassLabels.size() - 1;
}

// to_chars writes the shortest text that reads back as the same double and ignores the locale, so
// 2.5 cannot become "2,5".
std::string numberText(double value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : "NaN";
}

// A label value as the text format escapes it: backslash, double quote and line feed.
std::string labelValue(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Call once per metric, before its samples. The help text is not escaped, so it must hold no line
// feed or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The labels come as finished name="value" pairs joined by commas, with their values already
// through labelValue(). An empty text drops the braces as well.
void sample(std::string& out, std::string_view name, const std::string& labels,
            const std::string& value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

// Relaxed order makes each counter exact but does not tie counters together: a scrape during
// record() may see a request counted and its bytes not yet.
uint64_t load(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

void add(std::atomic<uint64_t>& counter, uint64_t value) {
  counter.fetch_add(value, std::memory_order_relaxed);
}

}  // namespace

EndpointLabels::EndpointLabels(const DomainTable& domains) {
  // Must be the first entry, because kNone is index 0.
  texts_.push_back("(none)");
  std::vector<std::string> hosts;
  for (const auto& [domain, inner] : domains) {
    // Routing cuts a host value at its first ".", so only these entries can ever be chosen.
    if (!domain.empty() && domain.front() != '.') continue;
    // Key "api" under domain ".example.com" gives "api.example.com"; under the empty domain the
    // key stands alone. A key with a "." is skipped for the same reason as above.
    for (const auto& [key, endpoint] : inner) {
      if (key.find('.') == std::string::npos) hosts.push_back(key + domain);
    }
  }
  // Sorting makes the indexes and the order of the output independent of how the table iterates.
  std::sort(hosts.begin(), hosts.end());
  for (std::string& host : hosts) {
    // Must come before the push: the current size is the index the text is about to get, and the
    // move leaves host without its value.
    indexes_.emplace(host, texts_.size());
    texts_.push_back(std::move(host));
  }
}

size_t EndpointLabels::indexOf(std::string_view host) const {
  auto found = indexes_.find(host);
  return found == indexes_.end() ? kNone : found->second;
}

Metrics::Metrics(EndpointLabels labels, std::chrono::system_clock::time_point started)
    : labels_(std::move(labels)),
      startedSeconds_(std::chrono::duration<double>(started.time_since_epoch()).count()) {}

// Only the owning thread stores this pointer, so its own load can be relaxed. The array has one
// element per label and is never resized, which works because the labels do not change after
// construction.
Metrics::EndpointCounters* Metrics::endpointsOfThisThread() {
  ThreadCounters& thread = threads_.local();
  EndpointCounters* endpoints = thread.endpoints.load(std::memory_order_relaxed);
  if (!endpoints) {
    thread.owned = std::make_unique<EndpointCounters[]>(labels_.size());
    endpoints = thread.owned.get();
    // Release pairs with the acquire load in sum(), so a scraping thread that sees the pointer
    // also sees the initialised counters behind it.
    thread.endpoints.store(endpoints, std::memory_order_release);
  }
  return endpoints;
}

// The endpoint index is not checked, so it must come from indexOf() of this object's own labels or
// be kNone.
void Metrics::record(const RequestSample& request) {
  EndpointCounters& counters = endpointsOfThisThread()[request.endpoint];
  add(counters.requests[statusClass(request.status)], 1);
  add(counters.bytesReceived, request.bytesReceived);
  add(counters.bytesSent, request.bytesSent);
  if (request.backendFailed) add(counters.backendFailures, 1);
  const double seconds = std::chrono::duration<double>(request.duration).count();
  // Bounds are inclusive, as "le" demands: 0.03 s passes three bounds and stops at index 3 (0.05),
  // exactly 0.5 s stays at index 6, and anything above 10 s ends at index 11, the +Inf bucket.
  // Just this one bucket is raised; render() does the accumulating.
  size_t bucket = 0;
  while (bucket < kDurationBounds.size() && seconds > kDurationBounds[bucket]) ++bucket;
  add(counters.durationBuckets[bucket], 1);
  // Whole nanoseconds keep the sum free of rounding; render() converts to seconds.
  add(counters.durationNanos, static_cast<uint64_t>(request.duration.count()));
}

void Metrics::tunnelOpened() {
  threads_.local().openTunnels.fetch_add(1, std::memory_order_relaxed);
}

// A tunnel may close on another thread than it opened on, leaving one thread at -1 and another at
// 1. The count is therefore signed, and only the sum over the threads has a meaning.
void Metrics::tunnelClosed() {
  threads_.local().openTunnels.fetch_sub(1, std::memory_order_relaxed);
}

// Plain integers suffice, since a Totals is local to one render() call. The buckets here are still
// separate counts, not cumulative ones.
struct Metrics::Totals {
  struct Endpoint {
    std::array<uint64_t, kStatusClasses> requests{};
    uint64_t bytesReceived = 0, bytesSent = 0, backendFailures = 0;
    std::array<uint64_t, kDurationBounds.size() + 1> durationBuckets{};
    uint64_t durationNanos = 0;
  };
  std::vector<Endpoint> endpoints;
  int64_t openTunnels = 0;
};

Metrics::Totals Metrics::sum() const {
  Totals totals;
  totals.endpoints.resize(labels_.size());
  threads_.forEach([&](ThreadCounters& thread) {
    // Added before the null check, because a thread can have opened or closed tunnels without
    // having recorded a request.
    totals.openTunnels += thread.openTunnels.load(std::memory_order_relaxed);
    const EndpointCounters* endpoints = thread.endpoints.load(std::memory_order_acquire);
    if (!endpoints) return;
    for (size_t i = 0; i < labels_.size(); ++i) {
      const EndpointCounters& from = endpoints[i];
      Totals::Endpoint& to = totals.endpoints[i];
      for (size_t c = 0; c < kStatusClasses; ++c) to.requests[c] += load(from.requests[c]);
      to.bytesReceived += load(from.bytesReceived);
      to.bytesSent += load(from.bytesSent);
      to.backendFailures += load(from.backendFailures);
      for (size_t b = 0; b < to.durationBuckets.size(); ++b) {
        to.durationBuckets[b] += load(from.durationBuckets[b]);
      }
      to.durationNanos += load(from.durationNanos);
    }
  });
  return totals;
}

// Request and tunnel figures come from a single sum(), so the families of one scrape rest on the
// same reading. Zero counts are written too, so each endpoint's series exist from the first
// scrape.
std::string Metrics::render() const {
  const Totals totals = sum();
  std::string out;
  auto endpointLabel = [&](size_t i) { return "endpoint=" + labelValue(labels_.text(i)); };
  // The pointer to member selects which total to print, so one loop serves the three plain
  // per-endpoint counters.
  auto perEndpoint = [&](std::string_view name, uint64_t Totals::Endpoint::*field) {
    for (size_t i = 0; i < totals.endpoints.size(); ++i) {
      sample(out, name, endpointLabel(i), std::to_string(totals.endpoints[i].*field));
    }
  };

  family(out, "frontd_requests_total", "counter",
         "Requests answered, by endpoint and status class (none: ended before a status).");
  for (size_t i = 0; i < totals.endpoints.size(); ++i) {
    for (size_t c = 0; c < kStatusClasses; ++c) {
      sample(out, "frontd_requests_total",
             endpointLabel(i) + ",code=" + labelValue(kStatusClassLabels[c]),
             std::to_string(totals.endpoints[i].requests[c]));
    }
  }
  family(out, "frontd_received_bytes_total", "counter",
         "Bytes received from clients: request bodies and tunnelled bytes.");
  perEndpoint("frontd_received_bytes_total", &Totals::Endpoint::bytesReceived);
  family(out, "frontd_sent_bytes_total", "counter",
         "Bytes sent to clients: reply bodies and tunnelled bytes.");
  perEndpoint("frontd_sent_bytes_total", &Totals::Endpoint::bytesSent);
  family(out, "frontd_backend_failures_total", "counter",
         "Forwarded requests answered with 502 or 504 because the back-end gave no usable reply in "
         "time.");
  perEndpoint("frontd_backend_failures_total", &Totals::Endpoint::backendFailures);

  family(out, "frontd_request_duration_seconds", "histogram",
         "Time from the request's head to the end of its handling.");
  for (size_t i = 0; i < totals.endpoints.size(); ++i) {
    const Totals::Endpoint& endpoint = totals.endpoints[i];
    // The format wants each bucket to include the smaller ones: separate counts 2, 0, 1 are
    // written as 2, 2, 3.
    uint64_t cumulative = 0;
    for (size_t b = 0; b < endpoint.durationBuckets.size(); ++b) {
      cumulative += endpoint.durationBuckets[b];
      // The bucket array is one longer than the bounds, and that last index has no number to
      // print.
      const std::string bound =
          b < kDurationBounds.size() ? numberText(kDurationBounds[b]) : "+Inf";
      sample(out, "frontd_request_duration_seconds_bucket",
             endpointLabel(i) + ",le=" + labelValue(bound), std::to_string(cumulative));
    }
    sample(out, "frontd_request_duration_seconds_sum", endpointLabel(i),
           numberText(static_cast<double>(endpoint.durationNanos) / 1e9));
    // Reuses the +Inf figure, which the format requires the count to equal. Adding up the status
    // classes instead could differ while other threads record.
    sample(out, "frontd_request_duration_seconds_count", endpointLabel(i),
           std::to_string(cumulative));
  }

  family(out, "frontd_open_connections", "gauge", "Client connections open, by protocol.");
  // Read live from the server's own counts, apart from the sum() taken above.
  const auto connections = http::openConnections();
  for (size_t p = 0; p < connections.size(); ++p) {
    sample(out, "frontd_open_connections", "protocol=" + labelValue(kProtocolLabels[p]),
           std::to_string(connections[p]));
  }
  family(out, "frontd_open_tunnels", "gauge", "Protocol-switch tunnels open.");
  sample(out, "frontd_open_tunnels", "", std::to_string(totals.openTunnels));
  family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since the Unix epoch, in seconds.");
  sample(out, "process_start_time_seconds", "", numberText(startedSeconds_));
  return out;
}

}  // namespace frontd::handler
