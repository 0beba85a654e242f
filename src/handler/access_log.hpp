// The access log's line for one finished request.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace frontd::handler {

// What the access log tells of one request.
struct AccessRecord {
  std::chrono::system_clock::time_point time;  // when its handling began
  std::string_view client;                     // the client's host:port
  std::string_view host;                       // the host value as the client sent it
  std::string_view method;
  std::string_view target;  // the request target as the server's URL writer gives it
  int protoMajor = 1;
  int protoMinor = 1;
  int status = 0;  // 0 when the request ended before a status was written
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  std::chrono::nanoseconds duration{};
  bool aborted = false;                          // the handler ended the request abnormally
  const http::ForwardReport* forward = nullptr;  // set for a forwarded request
};

// One JSON object and a line feed: "time" (UTC, RFC 3339 with milliseconds), "client", "host",
// "method", "target", "protocol" ("HTTP/1.1", "HTTP/2"), "status", "bytes_sent",
// "bytes_received", "duration" (seconds), "aborted", and for a forwarded request "backend" and
// "backend_time" (seconds until the reply head, or until the exchange failed). Every text is a
// JSON string escaped by appendJsonString, so no byte a client sends can end the line or add a
// field.
std::string accessLogLine(const AccessRecord& record);

}  // namespace frontd::handler
