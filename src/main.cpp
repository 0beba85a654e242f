// The start of the process: init, the configuration, the listener.
#include <string>
#include <utility>
#include <vector>

// Layer headers are included with angle brackets: files at the top of src/ would otherwise
// reach every layer through the quoted include's own-directory lookup, bypassing the build's
// dependency checks.
#include <base/abnormal_end.hpp>
#include <base/error.hpp>
#include <base/log.hpp>
#include <config.hpp>
#include <handler/dispatch.hpp>
#include <server/server.hpp>
#include <upstream/dial.hpp>
#include <upstream/resolver.hpp>

namespace {

// Runs once, before the command line is read: the address cache and its refresh task, the
// trusted roots and the lookup pool exist from here on for the life of the process.
void init() {
  frontd::upstream::initResolver();
  frontd::upstream::initClients();
}

}  // namespace

int main(int argc, char** argv) {
  init();

  std::vector<std::string> args(argv, argv + argc);
  frontd::Result<frontd::Config> config = frontd::NewConfig(args);
  if (!config) frontd::abnormalEnd(config.error().text());

  // No host part: all local addresses.
  const std::string address = ":" + std::to_string(config->Port);
  const frontd::Cert cert = config->Cert;
  const frontd::server::ConnectionLimits limits{config->Timeouts.Handshake, config->Timeouts.Header,
                                                config->Timeouts.Idle};
  frontd::handler::ConfigHandler handler(std::move(*config));

  // A Key without a CRT has no effect: HTTPS only when CRT is set.
  const frontd::server::TlsFiles tls{cert.CRT, cert.Key};
  const frontd::server::TlsFiles* tlsFiles = cert.CRT.empty() ? nullptr : &tls;

  // Written before the listener opens, so it appears also when opening fails.
  frontd::logLine("listening on " + address + "...");
  frontd::Error error = frontd::server::serve(address, handler, tlsFiles, limits);
  frontd::abnormalEnd(error.text());
}
