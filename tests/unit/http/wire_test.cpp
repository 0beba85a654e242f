// Header blocks at the wire: lines in table order, line breaks inside values made blanks.
#include "http/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace frontd::http {
namespace {

// A CR or an LF at every place of values of many lengths, and the bytes next to them (VT, FF,
// the same low bits from 0x80 on), which stay: no value can end the header block early.
TEST(AppendField, BlanksEveryLineBreakAndNothingElse) {
  for (size_t length = 0; length <= 20; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (char c : {'\r', '\n', '\v', '\f', '\x8a', '\x8d', '\t'}) {
        std::string value(length, 'v');
        value[at] = c;
        std::string expected = value;
        if (c == '\r' || c == '\n') expected[at] = ' ';
        std::string out = "X";
        appendField(out, "Name", value);
        EXPECT_EQ(out, "XName: " + expected + "\r\n") << "length " << length << " at " << at;
      }
    }
  }
}

TEST(AppendFields, WritesEveryValueInOrderAndSkipsNamesInAnyCase) {
  Header header;
  header.add("Content-Type", "text/plain");
  header.add("Set-Cookie", "a=1");
  header.add("transfer-encoding", "chunked");
  header.add("Set-Cookie", "b=2\r\nInjected: yes");
  header.add("X-Empty", "");
  std::string out = "HTTP/1.1 200 OK\r\n";
  appendFields(out, header, {"Transfer-Encoding"});
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain\r\n"
            "Set-Cookie: a=1\r\n"
            "Set-Cookie: b=2  Injected: yes\r\n"
            "X-Empty: \r\n");
  std::string all;
  appendFields(all, header);
  EXPECT_NE(all.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
}

}  // namespace
}  // namespace frontd::http
