// The socket-activation protocol: the variables, and the passed listening socket.
#include "server/socket_activation.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include <asio/ip/tcp.hpp>

#include "base/quote.hpp"

namespace frontd::server {

namespace {

using asio::ip::tcp;

std::optional<std::string> takeVariable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string taken(value);
  ::unsetenv(name);
  return taken;
}

// A decimal number of digits alone, as the service manager writes it: no sign, no blanks.
std::optional<long long> decimal(const std::string& text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || text[0] < '0' || text[0] > '9' || ec != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

Error activationError(std::string text) { return Error("socket activation: " + text); }

Error variableError(const char* name, const std::string& value, std::string_view problem) {
  return activationError(std::string(name) + "=" + quote(value) + ": " + std::string(problem));
}

}  // namespace

ListenEnvironment takeListenEnvironment() {
  ListenEnvironment env{takeVariable("LISTEN_PID"), takeVariable("LISTEN_FDS")};
  ::unsetenv("LISTEN_FDNAMES");
  return env;
}

Result<std::optional<int>> passedDescriptor(const ListenEnvironment& env, pid_t self) {
  if (!env.pid && !env.fds) return std::optional<int>();
  if (!env.pid) return activationError("LISTEN_FDS without LISTEN_PID");
  std::optional<long long> pid = decimal(*env.pid);
  if (!pid || *pid <= 0 || *pid > INT_MAX) {
    return variableError("LISTEN_PID", *env.pid, "not a process ID");
  }
  if (*pid != self) return std::optional<int>();
  if (!env.fds) return activationError("LISTEN_PID without LISTEN_FDS");
  std::optional<long long> count = decimal(*env.fds);
  if (!count) return variableError("LISTEN_FDS", *env.fds, "not a number of descriptors");
  // One port is served; a second socket would be silently left unserved.
  if (*count != 1) return variableError("LISTEN_FDS", *env.fds, "one listening socket expected");
  return std::optional<int>(kFirstPassedDescriptor);
}

Result<std::shared_ptr<const Listener>> adoptListener(int fd) {
  std::string name = "descriptor " + std::to_string(fd);
  auto failed = [&](std::string_view problem) {
    return activationError(name + ": " + std::string(problem));
  };
  auto option = [fd](int level, int key, int& value) {
    socklen_t size = sizeof value;
    return ::getsockopt(fd, level, key, &value, &size) == 0;
  };
  int type = 0;
  if (!option(SOL_SOCKET, SO_TYPE, type)) {
    if (errno == ENOTSOCK) return failed("not a socket");
    return failed("getsockopt: " + systemErrorText(errno));
  }
  int family = 0;
  int protocol = 0;
  int listening = 0;
  if (!option(SOL_SOCKET, SO_DOMAIN, family) || !option(SOL_SOCKET, SO_PROTOCOL, protocol) ||
      !option(SOL_SOCKET, SO_ACCEPTCONN, listening)) {
    return failed("getsockopt: " + systemErrorText(errno));
  }
  if (family != AF_INET && family != AF_INET6) return failed("not an IPv4 or IPv6 socket");
  if (type != SOCK_STREAM || protocol != IPPROTO_TCP) return failed("not a TCP socket");
  if (!listening) return failed("not listening");

  tcp::endpoint local;
  socklen_t size = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &size) != 0) {
    return failed("getsockname: " + systemErrorText(errno));
  }
  local.resize(size);
  // Another process made the socket, with flags of its choosing. Close-on-exec keeps it from
  // children; the workers' accepts expect a non-blocking socket (that flag belongs to the open
  // socket, shared with the service manager, which only polls it).
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return failed("fcntl: " + systemErrorText(errno));
  }
  return std::make_shared<const Listener>(fd, family == AF_INET ? tcp::v4() : tcp::v6(),
                                          addressText(local));
}

}  // namespace frontd::server
