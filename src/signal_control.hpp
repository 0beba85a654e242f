// The operator's signals, handled on the main thread's own event loop, and only those that the
// configuration asks for: SIGTERM and SIGINT stop serving in order (drain), SIGHUP reads the
// configuration again (reload).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <base/error.hpp>
#include <config.hpp>
#include <server/server.hpp>

namespace frontd {

class SignalControl {
 public:
  // Catches the signals that config's keys ask for, from now on: made before serving begins,
  // so that none of them can end the process meanwhile. args is the command line, read again
  // with the file on each reload. Its event loop and Asio's signal pipe hold five
  // descriptors. Errors: "signals: " and the system's reason.
  static Result<std::unique_ptr<SignalControl>> create(const Config& config,
                                                       std::vector<std::string> args);
  ~SignalControl();

  // Handles the signals, and the end of serving, on the calling thread until the process
  // ends: with status 0 after a drain, killed by a second SIGTERM or SIGINT during one, or
  // abnormally when accepting fails for good. listeningOn names the listener in log lines.
  [[noreturn]] void run(server::Server& server, const std::string& listeningOn);

 private:
  class Loop;
  explicit SignalControl(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace frontd
