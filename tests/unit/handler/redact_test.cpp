// Tests of the password masking for log lines.
#include "handler/redact.hpp"

#include <gtest/gtest.h>

namespace frontd::handler {
namespace {

TEST(RedactPassword, MasksThePasswordOfTheQuotedURL) {
  const struct {
    const char* text;
    const char* masked;
  } rows[] = {
      {R"(parse "http://user:secret@host:port/": invalid port ":port" after host)",
       R"(parse "http://user:xxxxx@host:port/": invalid port ":port" after host)"},
      {R"(parse "http://u:p@ss/w@rd@host/%zz": invalid URL escape "%zz")",
       R"(parse "http://u:xxxxx@host/%zz": invalid URL escape "%zz")"},
      {R"(parse "http://user@host:x": invalid port ":x" after host)",
       R"(parse "http://user@host:x": invalid port ":x" after host)"},
      {R"(parse "10.0.0.1:8080": first path segment in URL cannot contain colon)",
       R"(parse "10.0.0.1:8080": first path segment in URL cannot contain colon)"},
      {R"(parse "http://:@h:x": invalid port ":x" after host)",
       R"(parse "http://:xxxxx@h:x": invalid port ":x" after host)"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(redactPassword(row.text), row.masked);
  }
}

}  // namespace
}  // namespace frontd::handler
