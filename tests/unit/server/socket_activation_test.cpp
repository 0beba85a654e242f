// Socket activation: which variables pass a descriptor, and which descriptors serve.
#include "server/socket_activation.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace frontd::server {
namespace {

// Follows a listening socket that is handed over by descriptor number. takeListenEnvironment reads
// and removes the variables, passedDescriptor decides from their texts whether a descriptor is
// meant for this process, and adoptListener checks the socket and makes a Listener of it. Each
// step is tested apart: passedDescriptor gets the variables and the process ID as arguments, so
// its table needs neither a real environment nor a real ID. The adoption tests use real sockets on
// loopback addresses.
constexpr pid_t kSelf = 4242;
// Unset differs from empty: with both variables unset there is no descriptor and no error, while
// an empty text is refused as not a number.
const std::optional<std::string> kUnset;

// A valid process ID other than kSelf settles the matter without an error, even if LISTEN_FDS is
// unset. The ID 4294971538 is 2^32 + 4242, which would pass for kSelf if it were cut to 32 bits.
// The ID with a line break must appear escaped, so that the error stays on one line.
TEST(PassedDescriptor, Table) {
  struct Row {
    std::optional<std::string> pid;
    std::optional<std::string> fds;
    // A count of one means descriptor 3, the first after standard input, output and error.
    int want;           // the descriptor, 0 for none
    const char* error;  // the error's text, or null
  } rows[] = {
      {kUnset, kUnset, 0, nullptr},
      {"4242", "1", 3, nullptr},
      // Inherited from a process that was meant: not for this one, whatever they hold.
      {"4241", "1", 0, nullptr},
      {"4241", kUnset, 0, nullptr},
      {"4242", "2", 0, "socket activation: LISTEN_FDS=\"2\": one listening socket expected"},
      {"4242", "0", 0, "socket activation: LISTEN_FDS=\"0\": one listening socket expected"},
      {"4242", "", 0, "socket activation: LISTEN_FDS=\"\": not a number of descriptors"},
      {"4242", "+1", 0, "socket activation: LISTEN_FDS=\"+1\": not a number of descriptors"},
      {"4242", "-1", 0, "socket activation: LISTEN_FDS=\"-1\": not a number of descriptors"},
      {"4242", "1 ", 0, "socket activation: LISTEN_FDS=\"1 \": not a number of descriptors"},
      {"4242", "99999999999999999999", 0,
       "socket activation: LISTEN_FDS=\"99999999999999999999\": not a number of descriptors"},
      {"4242", kUnset, 0, "socket activation: LISTEN_PID without LISTEN_FDS"},
      {kUnset, "1", 0, "socket activation: LISTEN_FDS without LISTEN_PID"},
      {"abc", "1", 0, "socket activation: LISTEN_PID=\"abc\": not a process ID"},
      {"", "1", 0, "socket activation: LISTEN_PID=\"\": not a process ID"},
      {"0", "1", 0, "socket activation: LISTEN_PID=\"0\": not a process ID"},
      {" 4242", "1", 0, "socket activation: LISTEN_PID=\" 4242\": not a process ID"},
      {"4294971538", "1", 0, "socket activation: LISTEN_PID=\"4294971538\": not a process ID"},
      {"42\n42", "1", 0, "socket activation: LISTEN_PID=\"42\\n42\": not a process ID"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pid.value_or("(unset)") + " " + row.fds.value_or("(unset)"));
    Result<std::optional<int>> got = passedDescriptor(ListenEnvironment{row.pid, row.fds}, kSelf);
    if (row.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // No descriptor is an empty optional inside a successful result, which is mapped to the
    // table's 0 here.
    EXPECT_EQ(got->value_or(0), row.want);
  }
}

// The variables are taken out of the environment, so that no child sees them.
TEST(TakeListenEnvironment, ReadsAndRemovesTheVariables) {
  ::setenv("LISTEN_PID", "17", 1);
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_FDNAMES", "https", 1);
  ListenEnvironment env = takeListenEnvironment();
  EXPECT_EQ(env.pid, "17");
  EXPECT_EQ(env.fds, "1");
  // LISTEN_FDNAMES has to go as well, although its value is not checked here.
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
  // A second call finds nothing and must report unset, not empty texts.
  env = takeListenEnvironment();
  EXPECT_EQ(env.pid, std::nullopt);
  EXPECT_EQ(env.fds, std::nullopt);
}

// A descriptor as a service manager might pass it: made without close-on-exec and blocking.
int tcpSocket(int family, int type, bool listening) {
  int fd = ::socket(family, type, 0);
  EXPECT_GE(fd, 0);
  // Zeroed storage leaves the port at 0, so the kernel picks a free one at bind. The type is large
  // enough for either address family.
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    size = sizeof in6;
  }
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  // The caller owns the descriptor from here on.
  return fd;
}

// The family stored in the address decides which structure to read. The port is in network byte
// order there, hence ntohs.
unsigned short localPort(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

TEST(AdoptListener, TakesListeningTcpSockets) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    int fd = tcpSocket(family, SOCK_STREAM, true);
    std::string port = std::to_string(localPort(fd));
    // Once adopted, the descriptor belongs to the Listener, so this test does not close it, unlike
    // the test of refused ones.
    Result<std::shared_ptr<const Listener>> adopted = adoptListener(fd);
    ASSERT_TRUE(adopted) << adopted.error().text();
    const Listener& listener = **adopted;
    EXPECT_EQ(listener.descriptor(), fd);
    EXPECT_EQ(listener.address(), (family == AF_INET ? "127.0.0.1:" : "[::1]:") + port);
    EXPECT_EQ(listener.protocol().family(), family);
    // tcpSocket sets neither flag, so finding both shows that adoption set them: close-on-exec
    // keeps the socket from programs started later, and non-blocking mode keeps an accept from
    // stalling an event loop.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  }
}

TEST(AdoptListener, RefusesWhatIsNoListeningTcpSocket) {
  struct Row {
    const char* what;
    // A function rather than a descriptor, so each socket is made only when its row runs and is
    // closed at the end of that row.
    std::function<int()> make;
    const char* problem;
  } rows[] = {
      {"bound, not listening", [] { return tcpSocket(AF_INET, SOCK_STREAM, false); },
       "not listening"},
      {"UDP", [] { return tcpSocket(AF_INET6, SOCK_DGRAM, false); }, "not a TCP socket"},
      {"Unix stream, listening",
       [] {
         // This socket does listen and is a stream, so only its address family can be the reason
         // for the refusal.
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;  // autobind: an abstract name of the kernel's choice
         ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t));
         ::listen(fd, 4);
         return fd;
       },
       "not an IPv4 or IPv6 socket"},
      {"pipe",
       [] {
         int ends[2];
         EXPECT_EQ(::pipe(ends), 0);
         ::close(ends[1]);
         // The read end is an open, valid descriptor, which sets this row apart from the closed
         // descriptor tested below.
         return ends[0];
       },
       "not a socket"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int fd = row.make();
    ASSERT_GE(fd, 0);
    // Read before the attempt for comparison afterwards. These descriptors are made without
    // close-on-exec, so a flag set before the checks were through would show.
    int flags = ::fcntl(fd, F_GETFD);
    Result<std::shared_ptr<const Listener>> adopted = adoptListener(fd);
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().text(),
              "socket activation: descriptor " + std::to_string(fd) + ": " + row.problem);
    EXPECT_EQ(::fcntl(fd, F_GETFD), flags) << "a refused descriptor is left as it was";
    ::close(fd);
  }
}

// Opening and closing a file gives a number that is no longer in use, and nothing opens another
// before the call. The error must name the failed system call and its cause, not say "not a
// socket" as for the pipe.
TEST(AdoptListener, ClosedDescriptor) {
  int fd = ::open("/dev/null", O_RDONLY);
  ::close(fd);
  Result<std::shared_ptr<const Listener>> adopted = adoptListener(fd);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().text(), "socket activation: descriptor " + std::to_string(fd) +
                                        ": getsockopt: bad file descriptor");
}

}  // namespace
}  // namespace frontd::server
