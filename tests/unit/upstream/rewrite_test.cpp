// Tests of the reply rewriting: the Location rewrite and redirPurge around a base exchanger.
#include "upstream/rewrite.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace frontd::upstream {
namespace {

using testing::FakeExchanger;
using testing::Fields;
using testing::fieldsOf;
using testing::runTask;
using testing::upstreamReply;

TEST(RewriteLocation, ReplacesTheFirstPlainTextOccurrence) {
  // The target names B:8080 (or B without a port); the client used H.
  const struct {
    const char* loc;
    const char* targetHost;
    const char* proxyHost;
    const char* want;
  } rows[] = {
      // clang-format off
      {"http://B:8080/app/login",        "B:8080", "H",      "http://H/app/login"},
      {"https://B:8080/app/login",       "B:8080", "H",      "https://H/app/login"},
      {"http://B:8080/app/login",        "B:8080", "H:8443", "http://H:8443/app/login"},
      {"/login",                         "B:8080", "H",      "/login"},
      {"http://other.example/x",         "B:8080", "H",      "http://other.example/x"},
      {"http://B/x",                     "B:8080", "H",      "http://B/x"},
      {"http://b:8080/x",                "B:8080", "H",      "http://b:8080/x"},
      {"/sso?return=http://B:8080/",     "B:8080", "H",      "/sso?return=http://H/"},
      {"http://B:8080/?next=B:8080",     "B:8080", "H",      "http://H/?next=B:8080"},
      {"http://B.internal/x",            "B",      "H",      "http://H.internal/x"},
      {"http://B:8080/x",                "",       "H",      "http://B:8080/x"},
      // clang-format on
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.loc);
    EXPECT_EQ(rewriteLocation(row.loc, row.targetHost, row.proxyHost), row.want);
  }
}

TEST(RedirPurge, RewritesEveryFinalReply) {
  const struct {
    const char* name;
    int status;
    Fields header;
    Fields want;
  } rows[] = {
      // clang-format off
      {"redirect", 302, {{"Location", "http://B:8080/app/login"}, {"Set-Cookie", "s=1"}},
       {{"Location", "http://H/app/login"}, {"Set-Cookie", "s=1"},
        {"Permissions-Policy", "interest-cohort=()"}}},
      {"two locations, the first kept", 301,
       {{"Location", "http://B:8080/a"}, {"Location", "http://B:8080/b"}},
       {{"Location", "http://H/a"}, {"Permissions-Policy", "interest-cohort=()"}}},
      {"two locations, no occurrence", 301, {{"Location", "/a"}, {"Location", "/b"}},
       {{"Location", "/a"}, {"Permissions-Policy", "interest-cohort=()"}}},
      {"empty first location left alone", 302, {{"Location", ""}, {"Location", "http://B:8080/b"}},
       {{"Location", ""}, {"Location", "http://B:8080/b"},
        {"Permissions-Policy", "interest-cohort=()"}}},
      {"back-end policy replaced", 200, {{"Permissions-Policy", "camera=()"}, {"Refresh", "0; url=http://B:8080/"}},
       {{"Permissions-Policy", "interest-cohort=()"}, {"Refresh", "0; url=http://B:8080/"}}},
      {"not found", 404, {}, {{"Permissions-Policy", "interest-cohort=()"}}},
      {"not modified", 304, {}, {{"Permissions-Policy", "interest-cohort=()"}}},
      {"switching protocols", 101, {{"Upgrade", "websocket"}},
       {{"Upgrade", "websocket"}, {"Permissions-Policy", "interest-cohort=()"}}},
      // clang-format on
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto base = std::make_unique<FakeExchanger>();
    base->reply = upstreamReply(row.status, row.header, {{"body", {}}}, 4);
    base->reply->trailer.add("X-Checksum", "1");
    FakeExchanger* fake = base.get();
    redirPurge purge("H", "B:8080", std::move(base));
    http::Request request;
    request.method = "GET";
    runTask([&]() -> asio::awaitable<void> {
      auto result = co_await purge.RoundTrip(request);
      EXPECT_EQ(fake->calls, 1);
      EXPECT_EQ(fake->seen.method, "GET");
      if (!result) {
        ADD_FAILURE() << result.error().text();
        co_return;
      }
      http::UpstreamReply& reply = *result.value();
      EXPECT_EQ(reply.status, row.status);
      EXPECT_EQ(fieldsOf(reply.header), row.want);
      EXPECT_EQ(fieldsOf(reply.trailer), (Fields{{"X-Checksum", "1"}}));
      EXPECT_EQ(reply.contentLength, 4);
      char buf[8];
      http::IoResult got = co_await reply.body->read(buf);
      EXPECT_EQ(std::string(buf, got.n), "body");
    }());
  }
}

TEST(RedirPurge, PassesErrorsThroughUntouched) {
  auto base = std::make_unique<FakeExchanger>();
  base->error = Error("dial tcp 127.0.0.1:1: connect: connection refused");
  redirPurge purge("H", "B:8080", std::move(base));
  http::Request request;
  runTask([&]() -> asio::awaitable<void> {
    auto result = co_await purge.RoundTrip(request);
    EXPECT_FALSE(result);
    if (result) co_return;
    EXPECT_EQ(result.error().text(), "dial tcp 127.0.0.1:1: connect: connection refused");
  }());
}

}  // namespace
}  // namespace frontd::upstream
