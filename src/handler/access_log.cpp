// The access log's line.
#include "handler/access_log.hpp"

#include <cstdio>
#include <ctime>

#include "base/json.hpp"

namespace frontd::handler {

namespace {

// The millisecond count is split into whole seconds for the calendar fields and a remainder for
// the fraction, so finer digits are dropped: 1500 ms after the epoch gives
// "1970-01-01T00:00:01.500Z".
std::string utcTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  // gmtime_r fills the caller's tm, where gmtime would share one static buffer between threads.
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // n leaves out strftime's terminator, so the fraction overwrites it. The zero padding matters: 7
  // ms must read ".007Z", not ".7Z".
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis % 1000));
  return text;
}

// Fixed notation, never an exponent: 1.5 ms gives "0.001500".
std::string secondsText(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", std::chrono::duration<double>(duration).count());
  return text;
}

// The leading comma requires a member already in the object. The name goes in unescaped, so pass
// plain literals.
void field(std::string& out, std::string_view name, std::string_view text) {
  out.append(",\"").append(name).append("\":");
  appendJsonString(out, text);
}

// The text goes in unquoted, so it must already be a JSON literal; "aborted" passes true or false
// this way.
void number(std::string& out, std::string_view name, std::string_view digits) {
  out.append(",\"").append(name).append("\":").append(digits);
}

}  // namespace

std::string accessLogLine(const AccessRecord& record) {
  std::string out = "{\"time\":\"" + utcTime(record.time) + "\"";
  field(out, "client", record.client);
  field(out, "host", record.host);
  field(out, "method", record.method);
  field(out, "target", record.target);
  field(out, "protocol",
        record.protoMajor == 2 ? std::string("HTTP/2")
                               : "HTTP/" + std::to_string(record.protoMajor) + "." +
                                     std::to_string(record.protoMinor));
  number(out, "status", std::to_string(record.status));
  number(out, "bytes_sent", std::to_string(record.bytesSent));
  number(out, "bytes_received", std::to_string(record.bytesReceived));
  number(out, "duration", secondsText(record.duration));
  number(out, "aborted", record.aborted ? "true" : "false");
  // Without a forward report both members are left out rather than written as null.
  if (record.forward) {
    field(out, "backend", record.forward->backendAddr);
    number(out, "backend_time", secondsText(record.forward->untilReplyHead));
  }
  out += "}\n";
  return out;
}

}  // namespace frontd::handler
