// Tests of the request handler's decision chain, with the forwarding layer replaced by a
// recorder (fake_forward.cpp).
#include "handler/dispatch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_forward.hpp"
#include "http/abort.hpp"
#include "reply_recorder.hpp"

namespace frontd::handler {
namespace {

using testing::Fields;
using testing::lastForward;
using testing::ReplyRecorder;
using testing::runTask;

const std::string kAlice = "Basic YWxpY2U6czNjcmV0";  // alice:s3cret

Config testConfig() {
  Config config;
  auto& site = config.Domains[".example.com"];
  site["api"] = {"http://backend:8080/base", false, ""};
  site["private"] = {"http://backend/private", false, "alice:s3cret"};
  site["home"] = {"http://backend/", false, "alice:s3cret"};
  site["_"] = {"http://backend/", false, ""};
  site["Home"] = {"http://backend/", false, ""};
  site["docs"] = {"https://example.org/app/", true, "alice:s3cret"};
  site["rel"] = {"docs/index.html", true, ""};
  site["dots"] = {"/a/./b/../c/", true, ""};
  site["maint"] = {"/maintenance", true, ""};
  site["intl"] = {"https://example.org/s?q=\xc3\xa9", true, ""};
  site["empty"] = {"", true, "alice:s3cret"};
  site["bad"] = {"10.0.0.1:8080", true, ""};
  config.Domains[".redir.com"]["home"] = {"https://example.org/", true, ""};
  return config;
}

const Fields kCors = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Headers", "X-Auth-Token, content-type, Content-Type"},
    {"Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS, TRACE, PATCH, HEAD, DELETE"},
};
const Fields kPlainText = {
    {"Content-Type", "text/plain; charset=utf-8"},
    {"X-Content-Type-Options", "nosniff"},
};
const Fields kChallenge = {{"Www-Authenticate", "Basic"}};
const Fields kForwardedProto = {{"X-Forwarded-Proto", "https"}};
const Fields kPreflight = {{"Content-Length", "0"}, {"Content-Type", "text/plain"}};
const Fields kHtml = {{"Content-Type", "text/html; charset=utf-8"}};

Fields join(std::initializer_list<Fields> parts) {
  Fields all;
  for (const Fields& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Fields location(std::string value) { return {{"Location", std::move(value)}}; }

std::string anchor(const std::string& href) {
  return "<a href=\"" + href + "\">See Other</a>.\n\n";
}

struct Case {
  const char* name;
  std::string method;
  std::string host;
  std::string target;  // the request target as the request line names it
  std::vector<std::string> authorization;
  // Outcome: either a reply written here, a forwarding, or an abort.
  std::optional<int> status;
  Fields header;  // as sent with the status, or as set when forwarding began
  std::string body;
  std::string forwardedTo;
  std::string forwardedKey;
  std::string abortText;
};

Case answered(const char* name, std::string method, std::string host, std::string target,
              std::vector<std::string> authorization, int status, Fields header, std::string body) {
  return {name, method, host, target, authorization, status, header, body, "", "", ""};
}

Case forwarded(const char* name, std::string method, std::string host, std::string target,
               std::vector<std::string> authorization, Fields header, std::string to,
               std::string key) {
  return {name, method, host, target, authorization, std::nullopt, header, "", to, key, ""};
}

Case aborted(const char* name, std::string host, std::vector<std::string> authorization,
             std::string text) {
  return {name, "GET", host, "/", authorization, std::nullopt, {}, "", "", "", text};
}

http::Request requestOf(const Case& row) {
  http::Request request;
  request.method = row.method;
  request.host = row.host;
  auto target = url::parseRequestURI(row.target);
  EXPECT_TRUE(target.ok()) << target.error().text();
  if (target.ok()) request.url = std::move(*target);
  for (const auto& value : row.authorization) request.header.add("Authorization", value);
  return request;
}

// The answer given without a task is ServeHTTP's, for the replies that need no waiting (all
// but the 401, which comes after the access checks); every other request is left to
// ServeHTTP with nothing of its reply or request touched.
void checkAnswerAtOnce(ConfigHandler& handler, const Case& row) {
  http::Request request = requestOf(row);
  const std::string targetBefore = request.url.string();
  ReplyRecorder reply;
  lastForward.reset();
  std::optional<std::string> body = handler.answerAtOnce(reply, request);
  EXPECT_FALSE(lastForward);
  if (row.status && *row.status != 401) {
    ASSERT_TRUE(body) << "not answered at once";
    EXPECT_EQ(reply.status(), row.status);
    EXPECT_EQ(reply.sentHeader(), row.header);
    EXPECT_EQ(*body, row.body);
    return;
  }
  EXPECT_FALSE(body);
  EXPECT_FALSE(reply.status());
  EXPECT_TRUE(reply.header().empty());
  EXPECT_EQ(request.url.string(), targetBefore);
}

void runCase(const Config& config, const Case& row) {
  SCOPED_TRACE(row.name);
  ConfigHandler handler(config);
  checkAnswerAtOnce(handler, row);
  http::Request request = requestOf(row);
  ReplyRecorder reply;
  lastForward.reset();

  if (!row.abortText.empty()) {
    try {
      runTask(handler.ServeHTTP(reply, request));
      ADD_FAILURE() << "no abort";
    } catch (const http::TextAbort& abort) {
      EXPECT_EQ(abort.text(), row.abortText);
    }
    EXPECT_FALSE(reply.status());
    EXPECT_FALSE(lastForward);
    return;
  }
  runTask(handler.ServeHTTP(reply, request));
  EXPECT_EQ(reply.status(), row.status);
  EXPECT_EQ(reply.body(), row.body);
  if (row.status) {
    EXPECT_EQ(reply.sentHeader(), row.header);
    EXPECT_FALSE(lastForward) << "forwarded to " << lastForward->to;
    return;
  }
  ASSERT_TRUE(lastForward);
  EXPECT_EQ(lastForward->to, row.forwardedTo);
  EXPECT_EQ(lastForward->key, row.forwardedKey);
  EXPECT_EQ(lastForward->replyHeader, row.header);
  EXPECT_EQ(lastForward->backendLimit, config.Timeouts.Backend);
}

TEST(ConfigHandler, NotFoundAndRedirectsComeBeforeCorsAndAccessChecks) {
  const std::string notFound = "404 page not found\n";
  const Case cases[] = {
      answered("unknown host", "GET", "nope.example.com", "/", {}, 404, kPlainText, notFound),
      answered("empty target", "GET", "empty.example.com", "/", {}, 404, kPlainText, notFound),
      answered("reserved key, no entry", "GET", "home.missing.com", "/", {}, 404, kPlainText,
               notFound),
      answered("redirect GET", "GET", "docs.example.com", "/x", {}, 303,
               join({location("https://example.org/app/"), kHtml}),
               anchor("https://example.org/app/")),
      answered("redirect HEAD", "HEAD", "docs.example.com", "/", {}, 303,
               join({location("https://example.org/app/"), kHtml}), ""),
      answered("redirect POST", "POST", "docs.example.com", "/", {}, 303,
               location("https://example.org/app/"), ""),
      answered("redirect OPTIONS", "OPTIONS", "docs.example.com", "/", {}, 303,
               location("https://example.org/app/"), ""),
      answered("relative target", "GET", "rel.example.com", "/deep/page", {}, 303,
               join({location("docs/docs/index.html"), kHtml}), anchor("docs/docs/index.html")),
      answered("dotted target", "PUT", "dots.example.com", "/", {}, 303, location("/a/c/"), ""),
      answered("rooted target", "DELETE", "maint.example.com", "/", {}, 303,
               location("/maintenance"), ""),
      answered("high bytes", "GET", "intl.example.com", "/", {}, 303,
               join({location("https://example.org/s?q=%c3%a9"), kHtml}),
               anchor("https://example.org/s?q=\xc3\xa9")),
      answered("reserved key redirects", "GET", "home.redir.com", "/", {}, 303,
               join({location("https://example.org/"), kHtml}), anchor("https://example.org/")),
      answered("unparsable target", "GET", "bad.example.com", "/", {}, 500, kPlainText,
               "500 internal server error\n"),
  };
  const Config config = testConfig();
  for (const Case& row : cases) runCase(config, row);
}

TEST(ConfigHandler, ForwardingEndpointsGetCorsPreflightAndAccessChecks) {
  const Fields corsProto = join({kCors, kForwardedProto});
  const std::string refused = "unexpected basic auth\n";
  const Case cases[] = {
      answered("preflight", "OPTIONS", "api.example.com", "/", {}, 200, join({kCors, kPreflight}),
               ""),
      answered("preflight without credentials", "OPTIONS", "private.example.com", "/", {}, 200,
               join({kCors, kPreflight}), ""),
      answered("preflight to a reserved key", "OPTIONS", "home.example.com", "/", {}, 200,
               join({kCors, kPreflight}), ""),
      forwarded("forwarded", "GET", "api.example.com", "/p?q", {}, kCors,
                "http://backend:8080/base", "api"),
      forwarded("lower-case options", "options", "api.example.com", "/", {}, kCors,
                "http://backend:8080/base", "api"),
      forwarded("absolute https target", "GET", "api.example.com", "HTTPS://api.example.com/x", {},
                corsProto, "http://backend:8080/base", "api"),
      forwarded("absolute http target", "GET", "api.example.com", "http://api.example.com/x", {},
                kCors, "http://backend:8080/base", "api"),
      aborted("home", "home.example.com", {kAlice}, "not impl: home"),
      aborted("underscore", "_.example.com", {}, "not impl: list"),
      forwarded("reserved keys are case-sensitive", "GET", "Home.example.com", "/", {}, kCors,
                "http://backend/", "Home"),
      answered("no credentials", "GET", "private.example.com", "/", {}, 401,
               join({kCors, kChallenge, kPlainText}), refused),
      answered("wrong credentials over https target", "POST", "private.example.com",
               "https://private.example.com/", {"Basic YWI6Yw=="}, 401,
               join({corsProto, kChallenge, kPlainText}), refused),
      forwarded("right credentials", "GET", "private.example.com", "/", {kAlice}, kCors,
                "http://backend/private", "private"),
  };
  const Config config = testConfig();
  for (const Case& row : cases) runCase(config, row);
}

TEST(ConfigHandler, ForwardingCarriesTheBackendLimit) {
  Config config = testConfig();
  config.Timeouts.Backend = std::chrono::seconds(3);
  runCase(config, forwarded("limited", "GET", "api.example.com", "/x", {}, kCors,
                            "http://backend:8080/base", "api"));
}

TEST(ConfigHandler, UnparsableRedirectTargetIsLoggedWithItsPasswordMasked) {
  Config config;
  config.Domains[".example.com"]["bad"] = {"http://user:secret@host:port/", true, ""};
  ConfigHandler handler(config);
  http::Request request;
  request.method = "GET";
  request.host = "bad.example.com";
  ReplyRecorder reply;

  ::testing::internal::CaptureStderr();
  runTask(handler.ServeHTTP(reply, request));
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(reply.status(), 500);
  EXPECT_NE(log.find(R"([bad] parse "http://user:xxxxx@host:port/": )"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

}  // namespace
}  // namespace frontd::handler
