// The counters summed over threads, and their exposition text.
#include "handler/metrics.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace frontd::handler {
namespace {

using namespace std::chrono_literals;

DomainTable domains() {
  return {
      {".example.net", {{"app", {"http://a", false, ""}}, {"web", {"http://w", true, ""}}}},
      {"", {{"localhost:8080", {"http://l", false, ""}}}},
      // Routing cuts at the first ".", so neither of these can be reached.
      {"example.org", {{"x", {"http://x", false, ""}}}},
      {".example.com", {{"a.b", {"http://ab", false, ""}}}},
  };
}

// The value of the sample whose name and labels are `series`, or "missing".
std::string valueOf(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return "missing";
}

TEST(EndpointLabels, OneLabelPerReachableHost) {
  const EndpointLabels labels(domains());
  const struct {
    const char* host;
    const char* label;
  } rows[] = {
      {"app.example.net", "app.example.net"},
      {"web.example.net", "web.example.net"},
      {"localhost:8080", "localhost:8080"},
      {"APP.example.net", "(none)"},
      {"app.example.net:443", "(none)"},
      {"x.example.org", "(none)"},
      {"xexample.org", "(none)"},
      {"a.b.example.com", "(none)"},
      {"", "(none)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(labels.text(labels.indexOf(row.host)), row.label);
  }
  EXPECT_EQ(labels.size(), 4u);
}

TEST(Metrics, SamplesOfAllThreadsAreSummed) {
  Metrics metrics(EndpointLabels(domains()), std::chrono::system_clock::time_point(1500ms));
  const size_t app = metrics.labels().indexOf("app.example.net");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        metrics.record({.endpoint = app,
                        .status = 200,
                        .bytesReceived = 3,
                        .bytesSent = 10,
                        .duration = 20ms});
      }
      metrics.record({.endpoint = app, .status = 502, .duration = 3s, .backendFailed = true});
      metrics.record({.endpoint = EndpointLabels::kNone, .status = 404, .duration = 1ms});
      metrics.record({.endpoint = app, .status = 0, .duration = 20s});
      metrics.tunnelOpened();
    });
  }
  for (std::thread& thread : threads) thread.join();
  metrics.tunnelClosed();
  const std::string text = metrics.render();
  SCOPED_TRACE(text);

  const struct {
    std::string series;
    std::string value;
  } rows[] = {
      {R"(frontd_requests_total{endpoint="app.example.net",code="2xx"})", "400"},
      {R"(frontd_requests_total{endpoint="app.example.net",code="5xx"})", "4"},
      {R"(frontd_requests_total{endpoint="app.example.net",code="none"})", "4"},
      {R"(frontd_requests_total{endpoint="app.example.net",code="4xx"})", "0"},
      {R"x(frontd_requests_total{endpoint="(none)",code="4xx"})x", "4"},
      {R"(frontd_requests_total{endpoint="web.example.net",code="3xx"})", "0"},
      {R"(frontd_received_bytes_total{endpoint="app.example.net"})", "1200"},
      {R"(frontd_sent_bytes_total{endpoint="app.example.net"})", "4000"},
      {R"(frontd_backend_failures_total{endpoint="app.example.net"})", "4"},
      {R"x(frontd_backend_failures_total{endpoint="(none)"})x", "0"},
      // Cumulative buckets: 400 at 20 ms, 4 at 3 s, 4 beyond the last bound.
      {R"(frontd_request_duration_seconds_bucket{endpoint="app.example.net",le="0.01"})", "0"},
      {R"(frontd_request_duration_seconds_bucket{endpoint="app.example.net",le="0.025"})", "400"},
      {R"(frontd_request_duration_seconds_bucket{endpoint="app.example.net",le="2.5"})", "400"},
      {R"(frontd_request_duration_seconds_bucket{endpoint="app.example.net",le="5"})", "404"},
      {R"(frontd_request_duration_seconds_bucket{endpoint="app.example.net",le="10"})", "404"},
      {R"(frontd_request_duration_seconds_bucket{endpoint="app.example.net",le="+Inf"})", "408"},
      {R"(frontd_request_duration_seconds_count{endpoint="app.example.net"})", "408"},
      {R"(frontd_request_duration_seconds_sum{endpoint="app.example.net"})", "100"},
      {R"x(frontd_request_duration_seconds_bucket{endpoint="(none)",le="0.005"})x", "4"},
      {"frontd_open_tunnels", "3"},
      {"process_start_time_seconds", "1.5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.series);
    EXPECT_EQ(valueOf(text, row.series), row.value);
  }
  EXPECT_NE(text.find("# TYPE frontd_request_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE frontd_open_connections gauge\n"), std::string::npos);
}

TEST(Metrics, LabelValuesAreEscaped) {
  Metrics metrics(EndpointLabels({{"", {{"a\"b\\c\nd", {"http://x", false, ""}}}}}), {});
  EXPECT_EQ(valueOf(metrics.render(), R"(frontd_sent_bytes_total{endpoint="a\"b\\c\nd"})"), "0");
}

}  // namespace
}  // namespace frontd::handler
