// URL parsing, escaping and writing.
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace frontd::url {
namespace {

void expectFields(const URL& got, const URL& want) {
  EXPECT_EQ(got.scheme, want.scheme);
  EXPECT_EQ(got.opaque, want.opaque);
  ASSERT_EQ(got.user.has_value(), want.user.has_value());
  if (want.user) {
    EXPECT_EQ(got.user->username, want.user->username);
    EXPECT_EQ(got.user->password, want.user->password);
    EXPECT_EQ(got.user->hasPassword, want.user->hasPassword);
  }
  EXPECT_EQ(got.host, want.host);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.rawPath, want.rawPath);
  EXPECT_EQ(got.forceQuery, want.forceQuery);
  EXPECT_EQ(got.rawQuery, want.rawQuery);
  EXPECT_EQ(got.fragment, want.fragment);
  EXPECT_EQ(got.rawFragment, want.rawFragment);
}

struct ParseRow {
  std::string text;
  URL want;
  std::string written;  // string() of the result
};

TEST(Parse, Table) {
  // clang-format off
  const ParseRow rows[] = {
      // Absolute URLs: the scheme is lower-cased, the host kept as written.
      {"http://www.example.com/", {.scheme = "http", .host = "www.example.com", .path = "/"},
       "http://www.example.com/"},
      {"HTTPS://Example.COM:8443/app/",
       {.scheme = "https", .host = "Example.COM:8443", .path = "/app/"},
       "https://Example.COM:8443/app/"},
      {"http://h", {.scheme = "http", .host = "h"}, "http://h"},
      {"http://h:", {.scheme = "http", .host = "h:"}, "http://h:"},
      {"svn+ssh://h/x", {.scheme = "svn+ssh", .host = "h", .path = "/x"}, "svn+ssh://h/x"},
      {"http:///p", {.scheme = "http", .path = "/p"}, "http:///p"},
      // Queries are kept byte for byte, however malformed.
      {"http://h/p?b=2&a=1", {.scheme = "http", .host = "h", .path = "/p", .rawQuery = "b=2&a=1"},
       "http://h/p?b=2&a=1"},
      {"http://h/p?q=%zz&x=a b&\xc3\xa9=\xff",
       {.scheme = "http", .host = "h", .path = "/p", .rawQuery = "q=%zz&x=a b&\xc3\xa9=\xff"},
       "http://h/p?q=%zz&x=a b&\xc3\xa9=\xff"},
      {"http://h/p?", {.scheme = "http", .host = "h", .path = "/p", .forceQuery = true},
       "http://h/p?"},
      {"http://h/p?a?", {.scheme = "http", .host = "h", .path = "/p", .rawQuery = "a?"},
       "http://h/p?a?"},
      // Paths are decoded; the escaped form is kept only when it is not the canonical one.
      {"http://h/a%20b", {.scheme = "http", .host = "h", .path = "/a b"}, "http://h/a%20b"},
      {"http://h/a%2Fb", {.scheme = "http", .host = "h", .path = "/a/b", .rawPath = "/a%2Fb"},
       "http://h/a%2Fb"},
      {"http://h/%7euser", {.scheme = "http", .host = "h", .path = "/~user", .rawPath = "/%7euser"},
       "http://h/%7euser"},
      {"http://h/a%2fb", {.scheme = "http", .host = "h", .path = "/a/b", .rawPath = "/a%2fb"},
       "http://h/a%2fb"},
      {"http://h/x[1]", {.scheme = "http", .host = "h", .path = "/x[1]", .rawPath = "/x[1]"},
       "http://h/x[1]"},
      {"http://h/!$&'()*+,;=:@", {.scheme = "http", .host = "h", .path = "/!$&'()*+,;=:@"},
       "http://h/!$&'()*+,;=:@"},
      // Bytes that no escaping may hold as they are: decoded, written back escaped.
      {"http://h/a b|\xc3\xa9", {.scheme = "http", .host = "h", .path = "/a b|\xc3\xa9"},
       "http://h/a%20b%7C%C3%A9"},
      // User information, decoded.
      {"ftp://jo%40x:p%3Ass@h/", {.scheme = "ftp",
                                  .user = Userinfo{"jo@x", "p:ss", true},
                                  .host = "h",
                                  .path = "/"},
       "ftp://jo%40x:p:ss@h/"},
      {"http://a@b@h/",
       {.scheme = "http", .user = Userinfo{"a@b", "", false}, .host = "h", .path = "/"},
       "http://a%40b@h/"},
      {"http://u:@h/",
       {.scheme = "http", .user = Userinfo{"u", "", true}, .host = "h", .path = "/"},
       "http://u:@h/"},
      // IPv6 literals, with a port and with a zone.
      {"http://[::1]:8080/", {.scheme = "http", .host = "[::1]:8080", .path = "/"},
       "http://[::1]:8080/"},
      {"http://[2001:db8::1]", {.scheme = "http", .host = "[2001:db8::1]"}, "http://[2001:db8::1]"},
      {"http://[::ffff:192.0.2.1]/", {.scheme = "http", .host = "[::ffff:192.0.2.1]", .path = "/"},
       "http://[::ffff:192.0.2.1]/"},
      {"http://[fe80::1%25en0]:80/", {.scheme = "http", .host = "[fe80::1%en0]:80", .path = "/"},
       "http://[fe80::1%25en0]:80/"},
      // A non-ASCII host name written escaped.
      {"http://%C3%A9.example/", {.scheme = "http", .host = "\xc3\xa9.example", .path = "/"},
       "http://%C3%A9.example/"},
      // Opaque forms: the text after "scheme:" does not begin with "/".
      {"mailto:a@b.example?subject=hi",
       {.scheme = "mailto", .opaque = "a@b.example", .rawQuery = "subject=hi"},
       "mailto:a@b.example?subject=hi"},
      {"localhost:8080", {.scheme = "localhost", .opaque = "8080"}, "localhost:8080"},
      // Relative references.
      {"", {}, ""},
      {"/maintenance", {.path = "/maintenance"}, "/maintenance"},
      {"docs/index.html", {.path = "docs/index.html"}, "docs/index.html"},
      {"./a:b", {.path = "./a:b"}, "./a:b"},
      {"//h/p", {.host = "h", .path = "/p"}, "//h/p"},
      {"///p", {.path = "///p"}, "///p"},
      {"*", {.path = "*"}, "*"},
      {"?q", {.rawQuery = "q"}, "?q"},
      // Fragments, decoded; the escaped form kept as for paths.
      {"http://h/p#top", {.scheme = "http", .host = "h", .path = "/p", .fragment = "top"},
       "http://h/p#top"},
      {"/p?q#a%20b/c?d", {.path = "/p", .rawQuery = "q", .fragment = "a b/c?d"}, "/p?q#a%20b/c?d"},
      {"/p#%7e", {.path = "/p", .fragment = "~", .rawFragment = "%7e"}, "/p#%7e"},
      {"/p#a#b", {.path = "/p", .fragment = "a#b"}, "/p#a%23b"},
      {"/p#", {.path = "/p"}, "/p"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto url = parse(row.text);
    ASSERT_TRUE(url.ok()) << url.error().text();
    expectFields(*url, row.want);
    EXPECT_EQ(url->string(), row.written);
    // What the writer gives reads back as the same URL, in canonical form where it could be.
    auto reparsed = parse(row.written);
    ASSERT_TRUE(reparsed.ok()) << reparsed.error().text();
    expectFields(*reparsed, row.want);
  }
}

TEST(ParseRequestURI, Table) {
  // clang-format off
  const ParseRow rows[] = {
      {"*", {.path = "*"}, "*"},
      {"/items/7?id=3", {.path = "/items/7", .rawQuery = "id=3"}, "/items/7?id=3"},
      {"/a%2Fb", {.path = "/a/b", .rawPath = "/a%2Fb"}, "/a%2Fb"},
      // "//x" is a path here, never an authority; written as a URL, it stays a path.
      {"//x/y", {.path = "//x/y"}, "/.//x/y"},
      // No fragment: "#" stays where it was sent.
      {"/a#b?c#d", {.path = "/a#b", .rawQuery = "c#d"}, "/a%23b?c#d"},
      {"HTTPS://h:8443/p?q", {.scheme = "https", .host = "h:8443", .path = "/p", .rawQuery = "q"},
       "https://h:8443/p?q"},
      {"http://[::1]/", {.scheme = "http", .host = "[::1]", .path = "/"}, "http://[::1]/"},
      {"/p?", {.path = "/p", .forceQuery = true}, "/p?"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto url = parseRequestURI(row.text);
    ASSERT_TRUE(url.ok()) << url.error().text();
    expectFields(*url, row.want);
    EXPECT_EQ(url->string(), row.written);
  }
}

// An origin-form target of plain path bytes is taken as it is: every byte at every place of the
// path and of the query, against the general parser, which reads such a text the same way
// ("#" aside, which begins a fragment there).
TEST(ParseRequestURI, PlainTargetsAsTheGeneralParserReadsThem) {
  const std::string bases[] = {"/ab/cd", "/ab/cd?q=1&r", "/", "/a?"};
  for (const std::string& base : bases) {
    for (size_t at = 1; at <= base.size(); ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        if (byte == '#') continue;
        std::string text = base;
        text.insert(at, 1, static_cast<char>(byte));
        if (text.starts_with("//")) continue;
        SCOPED_TRACE(testing::PrintToString(text));
        auto target = parseRequestURI(text);
        auto general = parse(text);
        ASSERT_EQ(target.ok(), general.ok());
        if (!general.ok()) {
          EXPECT_EQ(target.error().text(), general.error().text());
          continue;
        }
        expectFields(*target, *general);
      }
    }
  }
}

// Filled in place, the URL is replaced whole by a target that parses (fast path or not), and
// left empty by one that does not.
TEST(ParseRequestURI, InPlaceReplacesTheURLWhole) {
  URL url{.host = "old", .path = "/old", .rawQuery = "q"};
  ASSERT_TRUE(parseRequestURI("/b?", url).ok());
  expectFields(url, {.path = "/b", .forceQuery = true});
  ASSERT_TRUE(parseRequestURI("/c%2Fd", url).ok());
  expectFields(url, {.path = "/c/d", .rawPath = "/c%2Fd"});
  EXPECT_FALSE(parseRequestURI("/a%zz", url).ok());
  expectFields(url, {});
}

struct ErrorRow {
  bool requestTarget;  // parseRequestURI rather than parse
  std::string text;
  std::string error;
};

TEST(Parse, Errors) {
  // clang-format off
  const ErrorRow rows[] = {
      {false, "10.0.0.1:8080",
       R"(parse "10.0.0.1:8080": first path segment in URL cannot contain colon)"},
      {false, "a b:c/d",
       R"(parse "a b:c/d": first path segment in URL cannot contain colon)"},
      {false, "a_b:c",         R"(parse "a_b:c": first path segment in URL cannot contain colon)"},
      {false, ":foo",          R"(parse ":foo": missing protocol scheme)"},
      {false, "http://h/%zz",  R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {false, "http://h/a%2",  R"(parse "http://h/a%2": invalid URL escape "%2")"},
      {false, "/p#%",          R"(parse "/p#%": invalid URL escape "%")"},
      {false, "http://h:x/",   R"(parse "http://h:x/": invalid port ":x" after host)"},
      {false, "http://h:80a",  R"(parse "http://h:80a": invalid port ":80a" after host)"},
      {false, "http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {false, "http://[::1/",  R"(parse "http://[::1/": missing ']' in host)"},
      {false, "http://[g::1]/", R"(parse "http://[g::1]/": invalid IPv6 address "g::1" in host)"},
      {false, "http://[fe80::1%25]/", R"(parse "http://[fe80::1%25]/": empty IPv6 zone in host)"},
      {false, "http://[fe80::1%25a/b]/", R"(parse "http://[fe80::1%25a/b]/": missing ']' in host)"},
      {false, "http://[fe80::1%25a b]/",
       R"(parse "http://[fe80::1%25a b]/": invalid character " " in host name)"},
      {false, "http://a b/",   R"(parse "http://a b/": invalid character " " in host name)"},
      {false, "http://a]b/",   R"(parse "http://a]b/": invalid character "]" in host name)"},
      {false, "http://%41/",   R"(parse "http://%41/": invalid URL escape "%41")"},
      {false, "http://u\"@h/", R"(parse "http://u\"@h/": invalid character in user information)"},
      {false, "http://%zz@h/", R"(parse "http://%zz@h/": invalid URL escape "%zz")"},
      {false, "http://h/a\nb", R"(parse "http://h/a\nb": invalid control character in URL)"},
      {false, "/p?a=\x7f",     R"(parse "/p?a=\x7f": invalid control character in URL)"},
      {false, "/p#\t",         R"(parse "/p#\t": invalid control character in URL)"},
      {true,  "",              R"(parse "": empty URL)"},
      {true,  "items/7",       R"(parse "items/7": invalid URI for request)"},
      {true,  "/a%zz",         R"(parse "/a%zz": invalid URL escape "%zz")"},
      {true,  "/a\r\nX: y",    R"(parse "/a\r\nX: y": invalid control character in URL)"},
      {true,  "http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto url = row.requestTarget ? parseRequestURI(row.text) : parse(row.text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().text(), row.error);
  }
}

TEST(EscapePath, Table) {
  // clang-format off
  const std::pair<std::string, std::string> rows[] = {
      {"",                              ""},
      {"/api/items/7",                  "/api/items/7"},
      {"/AZaz09-._~!$&'()*+,;=:@/",     "/AZaz09-._~!$&'()*+,;=:@/"},
      {"/a b",                          "/a%20b"},
      {"/50%?#[]",                      "/50%25%3F%23%5B%5D"},
      {"/\"<>\\^`{|}",                  "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("/\0\x1f\x7f", 4),   "/%00%1F%7F"},
      {"/caf\xc3\xa9",                  "/caf%C3%A9"},
  };
  // clang-format on
  for (const auto& [path, escaped] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(escapePath(path), escaped);
    auto decoded = unescapePath(escaped);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, path);
  }
  auto bad = unescapePath("/a%g0");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), R"(invalid URL escape "%g0")");
}

struct AccessorRow {
  std::string text;
  std::string hostname;
  std::string port;
  std::string requestURI;
};

TEST(URL, Accessors) {
  // clang-format off
  const AccessorRow rows[] = {
      {"http://h/p?q",                "h",           "",     "/p?q"},
      {"http://h:8080",               "h",           "8080", "/"},
      {"http://h:",                   "h",           "",     "/"},
      {"http://[::1]:443/a%2Fb",      "::1",         "443",  "/a%2Fb"},
      {"http://[2001:db8::1]/?",      "2001:db8::1", "",     "/?"},
      {"http://[fe80::1%25en0]:80/",  "fe80::1%en0", "80",   "/"},
      {"mailto:a@b?x",                "",            "",     "a@b?x"},
      {"ftp:////x",                   "",            "",     "//x"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto url = parse(row.text);
    ASSERT_TRUE(url.ok()) << url.error().text();
    EXPECT_EQ(url->hostname(), row.hostname);
    EXPECT_EQ(url->port(), row.port);
    EXPECT_EQ(url->requestURI(), row.requestURI);
  }
}

// URLs put together by code rather than parsed: the writer keeps them unambiguous.
TEST(URL, WriterOfBuiltURLs) {
  // clang-format off
  const std::pair<URL, std::string> rows[] = {
      {{.scheme = "http", .host = "h", .path = "p"},                 "http://h/p"},
      {{.path = "a:b/c"},                                            "./a:b/c"},
      {{.path = "a/b:c"},                                            "a/b:c"},
      {{.path = "//h/p"},                                            "/.//h/p"},
      {{.path = "///p"},                                             "///p"},
      {{.scheme = "http", .path = "//h/p"},                          "http:////h/p"},
      {{.scheme = "http", .host = "[fe80::1%en0]:80", .path = "/"},  "http://[fe80::1%25en0]:80/"},
      // A raw path that does not decode to the path is ignored.
      {{.path = "/a b", .rawPath = "/other"},                        "/a%20b"},
      {{.path = "/a/b", .rawPath = "/a%2Fb"},                        "/a%2Fb"},
      {{.path = "/a b", .rawPath = "/a b"},                          "/a%20b"},
      {{.user = Userinfo{"a:b", "c@d", true}, .host = "h"},          "//a%3Ab:c%40d@h"},
  };
  // clang-format on
  for (const auto& [url, written] : rows) {
    SCOPED_TRACE(written);
    EXPECT_EQ(url.string(), written);
    auto reparsed = parse(written);
    ASSERT_TRUE(reparsed.ok()) << reparsed.error().text();
    EXPECT_EQ(reparsed->string(), written);
  }
}

TEST(URL, RedactedHidesOnlyThePassword) {
  // clang-format off
  const std::pair<std::string, std::string> rows[] = {
      {"https://user:secret@h/p?q", "https://user:xxxxx@h/p?q"},
      {"https://user:@h/",          "https://user:xxxxx@h/"},
      {"https://user@h/",           "https://user@h/"},
      {"https://h/",                "https://h/"},
  };
  // clang-format on
  for (const auto& [text, redacted] : rows) {
    SCOPED_TRACE(text);
    auto url = parse(text);
    ASSERT_TRUE(url.ok()) << url.error().text();
    EXPECT_EQ(url->redacted(), redacted);
    EXPECT_EQ(url->string(), text);
  }
}

// Texts that may not parse, and the parse errors that quote them, never carry a password.
TEST(RedactPassword, MasksThePasswordOfUnparsedTextsAndParseErrors) {
  // clang-format off
  const std::pair<std::string, std::string> rows[] = {
      {"http://user:secret@host:port/", "http://user:xxxxx@host:port/"},
      {"http://u:p@ss/w@rd@host/%zz",   "http://u:xxxxx@host/%zz"},
      {"http://user@host:x",            "http://user@host:x"},
      {"http://:@h:x",                  "http://:xxxxx@h:x"},
      {"10.0.0.1:8080",                 "10.0.0.1:8080"},
      {"",                              ""},
  };
  // clang-format on
  for (const auto& [text, masked] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redactPassword(text), masked);
  }
  auto bad = parse("http://user:secret@host:port/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            R"(parse "http://user:xxxxx@host:port/": invalid port ":port" after host)");
}

}  // namespace
}  // namespace frontd::url
