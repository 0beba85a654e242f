// Tests of host routing: the cut at the first "." and the two exact lookups.
#include "handler/routing.hpp"

#include <gtest/gtest.h>

namespace frontd::handler {
namespace {

http::Request requestFor(std::string host) {
  http::Request request;
  request.host = std::move(host);
  return request;
}

// Each host value with the entry (domain -> key) that must answer it.
struct Route {
  std::string host;
  std::string domain;
  std::string key;
};

TEST(Routing, ConsultsExactlyTheEntryOfTheFirstCut) {
  // clang-format off
  const Route routes[] = {
      {"api.example.com",      ".example.com",      "api"},
      {"api.example.com:8443", ".example.com:8443", "api"},
      {"a.b.example.com",      ".b.example.com",    "a"},
      {"example.com",          ".com",              "example"},
      {"example.com.",         ".com.",             "example"},
      {"API.Example.COM",      ".Example.COM",      "API"},
      {"localhost",            "",                  "localhost"},
      {"localhost:56112",      "",                  "localhost:56112"},
      {"127.0.0.1:56112",      ".0.0.1:56112",      "127"},
      {"[::1]:56112",          "",                  "[::1]:56112"},
      {".example.com",         ".example.com",      ""},
      {"",                     "",                  ""},
      {"a..b.",                "..b.",              "a"},
  };
  // clang-format on
  for (const Route& route : routes) {
    SCOPED_TRACE(route.host);
    Config config;
    config.Domains[route.domain][route.key] = Endpoint{"http://backend/", true, "u:p"};
    const http::Request request = requestFor(route.host);
    EXPECT_EQ(key(request), route.key);
    const Endpoint* found = endpoint(config, request);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->To, "http://backend/");
    EXPECT_TRUE(found->Redir);
    EXPECT_EQ(found->BasicAuth, "u:p");
  }
}

TEST(Routing, MissesGiveNoEndpoint) {
  Config config;
  config.Domains[".example.com"]["api"] = Endpoint{"http://api/", false, ""};
  config.Domains[".com"]["example"] = Endpoint{"http://example/", false, ""};
  config.Domains[""]["localhost"] = Endpoint{"http://local/", false, ""};
  config.Domains[".empty.com"];
  config.Domains["example.com"]["www"] = Endpoint{"http://never/", false, ""};

  const char* const misses[] = {
      "api.example.com:8443",  // the port belongs to the domain
      "API.example.com",       // no lower-casing of the key
      "api.Example.com",       // nor of the domain
      "api.example.com.",      // the trailing dot stays
      "web.example.com",       // domain configured, key not
      "x.empty.com",           // domain with an empty inner table
      "localhost:56112",       // a name without a dot keeps its port in the key
      "www.example.com",       // a domain text without a leading "." never matches
      "a.api.example.com",     // no fall-back to a shorter domain
      "",
  };
  for (const char* host : misses) {
    SCOPED_TRACE(host);
    EXPECT_EQ(endpoint(config, requestFor(host)), nullptr);
  }
}

}  // namespace
}  // namespace frontd::handler
