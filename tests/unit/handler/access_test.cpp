// Tests of the access checks: reserved keys, credential parsing and the credential check.
#include "handler/access.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "http/abort.hpp"
#include "reply_recorder.hpp"

namespace frontd::handler {
namespace {

using testing::Fields;
using testing::ReplyRecorder;
using testing::runTask;

TEST(HandleAdmin, AbortsOnlyTheReservedKeys) {
  const struct {
    const char* key;
    const char* abortText;  // null: not reserved
  } rows[] = {
      {"_", "not impl: list"}, {"home", "not impl: home"}, {"Home", nullptr}, {"HOME", nullptr},
      {"home:8080", nullptr},  {"homes", nullptr},         {"__", nullptr},   {"", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    if (row.abortText == nullptr) {
      EXPECT_NO_THROW(handleAdmin(row.key));
      continue;
    }
    try {
      handleAdmin(row.key);
      ADD_FAILURE() << "no abort";
    } catch (const http::TextAbort& abort) {
      EXPECT_EQ(abort.text(), row.abortText);
    }
  }
}

http::Header authorization(const std::vector<std::string>& values) {
  http::Header header;
  for (const auto& value : values) header.add("Authorization", value);
  return header;
}

TEST(BasicCredentials, ParsesTheFirstAuthorizationValue) {
  // "alice:s3cret" is YWxpY2U6czNjcmV0; "ab:c" is YWI6Yw==; "al:pa:ss" is YWw6cGE6c3M=.
  const struct {
    const char* name;
    std::vector<std::string> values;
    const char* username;
    const char* password;
    // clang-format off
  } rows[] = {
      {"standard",              {"Basic YWxpY2U6czNjcmV0"},          "alice", "s3cret"},
      {"scheme in lower case",  {"basic YWxpY2U6czNjcmV0"},          "alice", "s3cret"},
      {"scheme in upper case",  {"BASIC YWxpY2U6czNjcmV0"},          "alice", "s3cret"},
      {"padding",               {"Basic YWI6Yw=="},                  "ab",    "c"},
      {"colon in password",     {"Basic YWw6cGE6c3M="},              "al",    "pa:ss"},
      {"line breaks skipped",   {"Basic YWxp\r\nY2U6\nczNjcmV0\r"},  "alice", "s3cret"},
      {"empty user and pass",   {"Basic Og=="},                      "",      ""},
      {"no header",             {},                                  "",      ""},
      {"doubled blank",         {"Basic  YWxpY2U6czNjcmV0"},         "",      ""},
      {"trailing blank",        {"Basic YWxpY2U6czNjcmV0 "},         "",      ""},
      {"missing padding",       {"Basic YWI6Yw"},                    "",      ""},
      {"padding mid-stream",    {"Basic YQ==YWI6Yw=="},              "",      ""},
      {"url-safe alphabet",     {"Basic YWI6-_8="},                  "",      ""},
      {"no colon",              {"Basic YWxpY2U="},                  "",      ""},
      {"other scheme",          {"Bearer YWxpY2U6czNjcmV0"},         "",      ""},
      {"scheme without blank",  {"Basic"},                           "",      ""},
      {"first of two wins",     {"Basic YWI6Yw==", "Basic YWxpY2U6czNjcmV0"}, "ab", "c"},
      {"bad first of two",      {"Bearer x", "Basic YWxpY2U6czNjcmV0"},       "",   ""},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const BasicCredentials credentials = basicCredentials(authorization(row.values));
    EXPECT_EQ(credentials.username, row.username);
    EXPECT_EQ(credentials.password, row.password);
  }
}

TEST(BasicAuth, PassesMatchingCredentialsAndRefusesTheRestWith401) {
  const struct {
    const char* name;
    const char* expected;  // the endpoint's BasicAuth
    std::vector<std::string> values;
    bool passes;
    // clang-format off
  } rows[] = {
      {"no credentials asked",       "",             {},                          true},
      {"none asked, any sent",       "",             {"Basic YWI6Yw=="},          true},
      {"matching",                   "alice:s3cret", {"basic YWxpY2U6czNjcmV0"},  true},
      {"colon in password",          "al:pa:ss",     {"Basic YWw6cGE6c3M="},      true},
      {"none sent, ':' expected",    ":",            {},                          true},
      {"unreadable, ':' expected",   ":",            {"Basic YWxpY2U="},          true},
      {"none sent",                  "alice:s3cret", {},                          false},
      {"wrong password",             "alice:s3creT", {"Basic YWxpY2U6czNjcmV0"},  false},
      {"shorter than expected",      "alice:s3cre",  {"Basic YWxpY2U6czNjcmV0"},  false},
      {"longer than expected",       "alice:s3cretx", {"Basic YWxpY2U6czNjcmV0"}, false},
      {"doubled blank",              "alice:s3cret", {"Basic  YWxpY2U6czNjcmV0"}, false},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    http::Request request;
    request.header = authorization(row.values);
    ReplyRecorder reply;
    reply.header().set("Content-Length", "12");  // a stale length must not survive the 401
    const Endpoint endpoint{"http://backend/", false, row.expected};
    EXPECT_EQ(runTask(basicAuth(reply, request, endpoint)), row.passes);
    if (row.passes) {
      EXPECT_FALSE(reply.status());
      EXPECT_EQ(reply.body(), "");
      continue;
    }
    EXPECT_EQ(reply.status(), 401);
    EXPECT_EQ(reply.sentHeader(), (Fields{{"Www-Authenticate", "Basic"},
                                          {"Content-Type", "text/plain; charset=utf-8"},
                                          {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(reply.body(), "unexpected basic auth\n");
  }
}

}  // namespace
}  // namespace frontd::handler
