// Tests of the redirect target: resolution, path cleaning and the two escaped forms.
#include "handler/redirect_target.hpp"

#include <gtest/gtest.h>

namespace frontd::handler {
namespace {

TEST(CleanPath, Lexical) {
  const struct {
    const char* path;
    const char* cleaned;
    // clang-format off
  } rows[] = {
      {"",                "."},
      {"/",               "/"},
      {"//a///b/",        "/a/b"},
      {"/a/./b/../c/",    "/a/c"},
      {"/../a",           "/a"},
      {"/a/../..",        "/"},
      {"a/..",            "."},
      {"../a",            "../a"},
      {"a/../../b",       "../b"},
      {"../../a/..",      "../.."},
      {"./",              "."},
      {"a/b/./c/.",       "a/b/c"},
      {"/a/b/..x/.x",     "/a/b/..x/.x"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(cleanPath(row.path), row.cleaned);
  }
}

TEST(ResolveRedirectTarget, RelativeTargetsAgainstTheirOwnPath) {
  const struct {
    const char* target;
    const char* requestPath;
    const char* resolved;
    // clang-format off
  } rows[] = {
      // Absolute URLs and network-path references are left alone, dots and all.
      {"https://example.org/app/",     "/app/",           "https://example.org/app/"},
      {"https://example.org/a/../b",   "/a/../b",         "https://example.org/a/../b"},
      {"//other.example/x/./y",        "/x/./y",          "//other.example/x/./y"},
      // So is any target that begins with a scheme, whether it parses or not; a colon after
      // the first "/" or a leading digit makes no scheme.
      {"mailto:ops@example.org",       "/p",              "mailto:ops@example.org"},
      {"http://bad host/../x",         "/p",              "http://bad host/../x"},
      {"a/b:c/../d",                   "/p/q",            "/p/a/d"},
      {"1x/./y",                       "/p/q",            "/p/1x/y"},
      // Rooted paths are cleaned, keeping a trailing "/" they had.
      {"/maintenance",                 "/maintenance",    "/maintenance"},
      {"/a/./b/../c/",                 "/a/./b/../c/",    "/a/c/"},
      {"//a//b",                       "",                "//a//b"},
      {"/x/../",                       "/x/../",          "/"},
      // Unrooted paths get the directory of the request path in front.
      {"docs/index.html",              "docs/index.html", "docs/docs/index.html"},
      {"b/c",                          "/a/b/c",          "/a/b/b/c"},
      {"../up",                        "../up",           "../../up"},
      {"index.html",                   "index.html",      "index.html"},
      {"x",                            "",                "/x"},
      // Only the part before the first "?" is cleaned.
      {"/a/./b?next=/c/../d",          "/a/./b",          "/a/b?next=/c/../d"},
      {"/s/?q=\xc3\xa9",               "/s/",             "/s/?q=\xc3\xa9"},
      {"?q=1",                         "/dir/page",       "/dir/?q=1"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(resolveRedirectTarget(row.target, row.requestPath), row.resolved);
  }
}

TEST(RedirectTextForms, LocationEscapesHighBytesOnlyAndHtmlEscapesMarkup) {
  EXPECT_EQ(escapeHighBytes("/s?q=\xc3\xa9&x=\x7f\xff %41"), "/s?q=%c3%a9&x=\x7f%ff %41");
  EXPECT_EQ(htmlEscape("/a?x=1&y=<'\">\xc3\xa9"), "/a?x=1&amp;y=&lt;&#39;&#34;&gt;\xc3\xa9");
}

}  // namespace
}  // namespace frontd::handler
