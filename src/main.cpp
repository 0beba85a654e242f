// The start of the process: init, the configuration, the listener.
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Layer headers are included with angle brackets: files at the top of src/ would otherwise
// reach every layer through the quoted include's own-directory lookup, bypassing the build's
// dependency checks.
#include "signal_control.hpp"
#include <base/abnormal_end.hpp>
#include <base/error.hpp>
#include <base/log.hpp>
#include <config.hpp>
#include <handler/dispatch.hpp>
#include <server/listener.hpp>
#include <server/server.hpp>
#include <server/socket_activation.hpp>
#include <upstream/dial.hpp>
#include <upstream/resolver.hpp>

namespace {

// Runs once, before the command line is read: the address cache and its refresh task, the
// trusted roots and the lookup pool exist from here on for the life of the process.
void init() {
  frontd::upstream::initResolver();
  frontd::upstream::initClients();
}

// The socket to serve on: the one a service manager passed, whatever port says, or else one
// opened on port on all local addresses. The log line names what is listened on; for a socket
// of its own it comes before the socket is opened, so it is written also when opening fails.
frontd::Result<std::shared_ptr<const frontd::server::Listener>> listenerToServe(
    const frontd::server::ListenEnvironment& passed, std::int64_t port) {
  frontd::Result<std::optional<int>> fd = frontd::server::passedDescriptor(passed, ::getpid());
  if (!fd) return fd.error();
  if (*fd) {
    auto adopted = frontd::server::adoptListener(**fd);
    if (adopted) frontd::logLine("listening on " + (*adopted)->address() + "...");
    return adopted;
  }
  const std::string address = ":" + std::to_string(port);
  frontd::logLine("listening on " + address + "...");
  return frontd::server::openListener(address);
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before init starts the first thread.
  const frontd::server::ListenEnvironment passed = frontd::server::takeListenEnvironment();
  init();

  std::vector<std::string> args(argv, argv + argc);
  frontd::Result<frontd::Config> config = frontd::NewConfig(args);
  if (!config) frontd::abnormalEnd(config.error().text());

  const std::int64_t port = config->Port;
  const frontd::Cert cert = config->Cert;
  const frontd::server::ConnectionLimits limits{config->Timeouts.Handshake, config->Timeouts.Header,
                                                config->Timeouts.Idle};
  const frontd::Signals signals = config->Signals;
  // Without drain and reload no signal is caught: each keeps its default effect.
  std::unique_ptr<frontd::SignalControl> control;
  if (signals.Drain || signals.Reload) {
    auto made = frontd::SignalControl::create(*config, args);
    if (!made) frontd::abnormalEnd(made.error().text());
    control = std::move(*made);
  }
  auto handler = std::make_shared<frontd::handler::ConfigHandler>(std::move(*config));

  // A Key without a CRT has no effect: HTTPS only when CRT is set.
  const frontd::server::TlsFiles tls{cert.CRT, cert.Key};
  const frontd::server::TlsFiles* tlsFiles = cert.CRT.empty() ? nullptr : &tls;

  auto listener = listenerToServe(passed, port);
  if (!listener) frontd::abnormalEnd(listener.error().text());
  const std::string listeningOn = (*listener)->address();
  const frontd::server::ServeOptions options{
      .replaceable = signals.Reload, .drainable = signals.Drain.has_value(), .limits = limits};
  auto server =
      frontd::server::Server::start(std::move(*listener), std::move(handler), tlsFiles, options);
  if (!server) frontd::abnormalEnd(server.error().text());
  if (control) control->run(**server, listeningOn);
  frontd::abnormalEnd((*server)->wait().text());
}
