// Listener helpers: address texts, the accept retry back-off shared by the workers, listen
// errors, the workers' handles on the one listening descriptor.
#include "server/listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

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

// Workers that fail side by side wait and log as one accept loop: one round per wait.
TEST(AcceptBackoff, WorkersShareTheRounds) {
  using std::chrono::milliseconds;
  AcceptBackoff backoff;
  AcceptBackoff::Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  struct Row {
    int now;    // ms; -1: a success
    int until;  // ms
    int round;  // the wait logged, 0 for none
  } rows[] = {
      {100, 105, 5},   // a failure starts a round of 5 ms
      {101, 105, 0},   // another worker fails meanwhile: waits out the same round, silent
      {104, 105, 0},   // and another
      {105, 115, 10},  // the next failure after the round: twice the wait
      {106, 115, 0},   // silent again
      {116, 136, 20},  // the third round
      {-1, 0, 0},      // a success anywhere starts afresh
      {140, 145, 5},   // 5 ms again
      {146, 156, 10},  // then 10 ms
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.now);
    if (row.now < 0) {
      backoff.succeeded();
      continue;
    }
    AcceptBackoff::Wait wait = backoff.failed(at(row.now));
    EXPECT_EQ(wait.until, at(row.until));
    EXPECT_EQ(wait.round.value_or(milliseconds(0)), milliseconds(row.round));
  }
}

TEST(AcceptBackoff, RoundsDoubleUpTo1s) {
  AcceptBackoff backoff;
  AcceptBackoff::Clock::time_point now{};
  std::vector<long> rounds;
  for (int i = 0; i < 11; ++i) {
    AcceptBackoff::Wait wait = backoff.failed(now);
    ASSERT_TRUE(wait.round);
    rounds.push_back(wait.round->count());
    now = wait.until;
  }
  EXPECT_EQ(rounds, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));
}

unsigned short portOf(const Listener& listener) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  EXPECT_EQ(getsockname(listener.descriptor(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &address, size);
  return endpoint.port();
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(OpenListener, ErrorsNameTheAddressAndTheStep) {
  Result<std::shared_ptr<const Listener>> first = openListener(":0");
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::string address = ":" + std::to_string(portOf(**first));
  Result<std::shared_ptr<const Listener>> second = openListener(address);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "listen tcp " + address + ": bind: address already in use");

  for (const char* bad : {":70000", ":-1", ":http", ":"}) {
    SCOPED_TRACE(bad);
    Result<std::shared_ptr<const Listener>> r = openListener(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), std::string("listen tcp ") + bad + ": invalid port");
  }
}

// Each event loop watches the listener's one descriptor through a handle of its own; a handle
// that goes lets go of the descriptor without closing it, and the last reference closes it.
TEST(ListenerHandle, HandlesShareTheOneDescriptor) {
  Result<std::shared_ptr<const Listener>> listener = openListener("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  int fd = (*listener)->descriptor();
  tcp::endpoint server(make_address("127.0.0.1"), portOf(**listener));
  asio::io_context first, second;
  std::optional<Result<ListenerHandle>> a(ListenerHandle::open(*listener, first));
  Result<ListenerHandle> b = ListenerHandle::open(*listener, second);
  ASSERT_TRUE(a->ok() && b.ok());
  EXPECT_EQ((**a).acceptor().native_handle(), fd);
  EXPECT_EQ(b->acceptor().native_handle(), fd);

  a.reset();
  listener->reset();
  ASSERT_TRUE(isOpen(fd));
  http::Socket client(first);
  client.connect(server);
  http::Socket accepted = b->acceptor().accept();
  EXPECT_EQ(accepted.remote_endpoint(), client.local_endpoint());

  { Result<ListenerHandle> last = std::move(b); }
  EXPECT_FALSE(isOpen(fd));
}

}  // namespace
}  // namespace frontd::server
