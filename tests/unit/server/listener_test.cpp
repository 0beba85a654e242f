// Listener helpers: address texts, the accept retry back-off, listen errors.
#include "server/listener.hpp"

#include <gtest/gtest.h>

namespace frontd::server {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

TEST(AddressText, Table) {
  struct Row {
    const char* ip;
    unsigned short port;
    const char* want;
  } rows[] = {
      {"127.0.0.1", 5000, "127.0.0.1:5000"},
      {"::1", 5000, "[::1]:5000"},
      {"::ffff:10.1.2.3", 80, "10.1.2.3:80"},
      {"fe80::1", 1, "[fe80::1]:1"},
      {"::", 56112, "[::]:56112"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ip);
    EXPECT_EQ(addressText(tcp::endpoint(make_address(row.ip), row.port)), row.want);
  }
}

TEST(AcceptRetryDelay, DoublesFrom5msUpTo1s) {
  int want[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000};
  for (int failures = 1; failures <= 11; ++failures) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(acceptRetryDelay(failures).count(), want[failures - 1]);
  }
}

TEST(OpenListener, ErrorsNameTheAddressAndTheStep) {
  asio::io_context ctx;
  Result<tcp::acceptor> first = openListener(ctx, ":0");
  ASSERT_TRUE(first.ok()) << first.error().text();
  unsigned short port = first->local_endpoint().port();
  std::string address = ":" + std::to_string(port);
  Result<tcp::acceptor> second = openListener(ctx, address);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "listen tcp " + address + ": bind: address already in use");

  for (const char* bad : {":70000", ":-1", ":http", ":"}) {
    SCOPED_TRACE(bad);
    Result<tcp::acceptor> r = openListener(ctx, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), std::string("listen tcp ") + bad + ": invalid port");
  }
}

}  // namespace
}  // namespace frontd::server
