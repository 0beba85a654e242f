// A listening socket passed by a service manager (the sd_listen_fds(3) protocol): LISTEN_PID
// names the process it is meant for, LISTEN_FDS counts the descriptors passed from 3 on.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "server/listener.hpp"

namespace frontd::server {

// The first descriptor a service manager passes (SD_LISTEN_FDS_START).
constexpr int kFirstPassedDescriptor = 3;

// The protocol's variables as the process found them; absent ones are empty.
struct ListenEnvironment {
  std::optional<std::string> pid;  // LISTEN_PID
  std::optional<std::string> fds;  // LISTEN_FDS
};

// Reads LISTEN_PID and LISTEN_FDS and removes them, and LISTEN_FDNAMES, from the environment,
// so that no child of the process takes the descriptors for its own. The environment has no
// lock for its readers: call this before the process starts a thread.
ListenEnvironment takeListenEnvironment();

// The descriptor passed to the process self: none when neither variable is set or LISTEN_PID
// names another process (the variables were inherited, not meant for it). Errors, for values
// that are malformed, one variable without the other, or other than exactly one descriptor,
// read like "socket activation: LISTEN_FDS=\"2\": one listening socket expected".
Result<std::optional<int>> passedDescriptor(const ListenEnvironment& env, pid_t self);

// Takes over fd, a listening TCP socket (IPv4 or IPv6) that the process was given: checks it,
// makes it close-on-exec and non-blocking, and names it by its local address ("[::]:443"). On
// an error fd is left as it was; errors read like "socket activation: descriptor 3: not
// listening".
Result<std::shared_ptr<const Listener>> adoptListener(int fd);

}  // namespace frontd::server
