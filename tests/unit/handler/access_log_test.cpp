// The access log's line.
#include "handler/access_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace frontd::handler {
namespace {

using namespace std::chrono_literals;

// 2026-03-04 05:06:07.089 UTC.
const std::chrono::system_clock::time_point kTime =
    std::chrono::system_clock::time_point(1772600767s + 89ms);

TEST(AccessLogLine, SelfAnsweredAndForwarded) {
  AccessRecord record{.time = kTime,
                      .client = "127.0.0.1:50000",
                      .host = "app.example.net",
                      .method = "GET",
                      .target = "/a?b=1",
                      .status = 404,
                      .bytesSent = 19,
                      .duration = 1234567ns};
  EXPECT_EQ(accessLogLine(record),
            R"({"time":"2026-03-04T05:06:07.089Z","client":"127.0.0.1:50000",)"
            R"("host":"app.example.net","method":"GET","target":"/a?b=1","protocol":"HTTP/1.1",)"
            R"("status":404,"bytes_sent":19,"bytes_received":0,"duration":0.001235,)"
            R"("aborted":false})"
            "\n");

  const http::ForwardReport forward{
      .backendAddr = "[::1]:8080", .untilReplyHead = 2500us, .replyStatus = 200};
  record.protoMajor = 2;
  record.protoMinor = 0;
  record.method = "POST";
  record.status = 0;
  record.bytesReceived = 7;
  record.aborted = true;
  record.forward = &forward;
  EXPECT_EQ(accessLogLine(record),
            R"({"time":"2026-03-04T05:06:07.089Z","client":"127.0.0.1:50000",)"
            R"("host":"app.example.net","method":"POST","target":"/a?b=1","protocol":"HTTP/2",)"
            R"("status":0,"bytes_sent":19,"bytes_received":7,"duration":0.001235,)"
            R"("aborted":true,"backend":"[::1]:8080","backend_time":0.002500})"
            "\n");
}

// What a client sends cannot end the line or add a field.
TEST(AccessLogLine, HostileTextsStayInsideTheirFields) {
  const std::string hostile = "x\",\"status\":200}\r\n{\"a\\\x01\xff";
  AccessRecord record{
      .time = kTime, .client = hostile, .host = hostile, .method = hostile, .target = hostile};
  const std::string line = accessLogLine(record);
  const std::string escaped = R"("x\",\"status\":200}\r\n{\"a\\\u0001\ufffd")";
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_NE(line.find(R"("client":)" + escaped), std::string::npos) << line;
  EXPECT_NE(line.find(R"("host":)" + escaped), std::string::npos) << line;
  EXPECT_NE(line.find(R"("method":)" + escaped), std::string::npos) << line;
  EXPECT_NE(line.find(R"("target":)" + escaped), std::string::npos) << line;
}

}  // namespace
}  // namespace frontd::handler
