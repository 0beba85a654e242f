// The operator's signals: drain on SIGTERM and SIGINT, reload on SIGHUP.
#include "signal_control.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <base/abnormal_end.hpp>
#include <base/log.hpp>
#include <handler/dispatch.hpp>
#include <server/tls.hpp>

namespace frontd {

namespace {

using Clock = std::chrono::steady_clock;

// A drain longer than this waits this long: the clock holds no more.
constexpr int64_t kMaxDrainSeconds = 100LL * 365 * 24 * 3600;

// Only the three signals that the constructor may add reach this, so the default case is a
// fallback.
std::string signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

std::string connectionsText(size_t n) {
  return std::to_string(n) + (n == 1 ? " connection" : " connections");
}

// Milliseconds are kept, so 1.5 seconds reads "1.500s".
std::string secondsText(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

// One thread, the caller of run(), executes all handlers here. Callbacks given to the server post
// to loop_ instead of acting in place, so draining_ and the rest need no lock.
class SignalControl::Loop {
 public:
  Loop(const Config& config, std::vector<std::string> args)
      : signals_(loop_),
        deadline_(loop_),
        started_(config.Signals),
        port_(config.Port),
        startedTimeouts_(config.Timeouts),
        startedTelemetry_(config.Telemetry),
        args_(std::move(args)) {
    // SIGTERM and SIGINT are caught only when Drain holds a value, which is why beginDrain() may
    // dereference it unchecked. A signal not added keeps its previous effect.
    if (started_.Drain) {
      signals_.add(SIGTERM);
      signals_.add(SIGINT);
    }
    if (started_.Reload) signals_.add(SIGHUP);
  }

  [[noreturn]] void run(server::Server& server, const std::string& listeningOn,
                        Observing observing) {
    server_ = &server;
    listeningOn_ = listeningOn;
    observing_ = std::move(observing);
    // Set before the loop runs; a post made earlier than that stays queued until loop_.run().
    server.whenEnded([this](Error error) {
      asio::post(loop_, [error = std::move(error)] { abnormalEnd(error.text()); });
    });
    waitForSignal();
    // The pending signal wait counts as work, even with no signal added, so this returns only
    // after a wait has failed and was not renewed.
    loop_.run();
    abnormalEnd("signals: the event loop ended");
  }

 private:
  void waitForSignal() {
    signals_.async_wait([this](std::error_code ec, int signal) {
      if (ec) return;
      // SIGHUP is tested first, so a reload still happens during a drain; only a second SIGTERM or
      // SIGINT ends the process at once.
      if (signal == SIGHUP) {
        reload();
      } else if (draining_) {
        endAtOnce(signal);
      } else {
        beginDrain(signal);
      }
      // One async_wait delivers one signal, so it is armed again each time. Asio queues signals
      // that arrive between two waits.
      waitForSignal();
    });
  }

  // Reads the command line and the file again, as at start; new connections and requests are
  // served with the result only when all of it, the certificate included, is valid.
  void reload() {
    Result<Config> next = NewConfig(args_);
    if (!next) {
      logLine("reload: kept the configuration in use: " + continuedLines(next.error().text()));
      return;
    }
    std::shared_ptr<asio::ssl::context> tls;
    // With no certificate configured, tls stays null and is passed on as null.
    if (!next->Cert.CRT.empty()) {
      auto made = server::makeServerTlsContext(next->Cert.CRT, next->Cert.Key);
      if (!made) {
        logLine("reload: kept the configuration in use: " + continuedLines(made.error().text()));
        return;
      }
      tls = std::move(*made);
    }
    std::string line =
        tls ? "reload: configuration and certificate reloaded" : "reload: configuration reloaded";
    // Compared with the value from the start, not from the last reload: started on 8080 with 9090
    // now in the file, every reload repeats the notice.
    if (next->Port != port_) {
      line += "; port " + std::to_string(next->Port) + " ignored: the listener stays on " +
              listeningOn_;
    }
    if (next->Signals != started_) {
      line += "; drain and reload ignored: they keep their values from the start";
    }
    // A connection keeps the limits that the server began with; the back-end's limit comes
    // with the handler, so a change of it does apply.
    Timeouts connectionLimits = next->Timeouts;
    // Evens out the back-end limit, so that a change of it alone does not trigger the notice.
    connectionLimits.Backend = startedTimeouts_.Backend;
    if (connectionLimits != startedTimeouts_) {
      line +=
          "; handshake, header and idle timeouts ignored: they keep their values from the start";
    }
    if (next->Telemetry != startedTelemetry_) {
      line += "; accesslog and metrics ignored: they keep their values from the start";
    }
    // Moves the configuration away, so every comparison with next has to come before this.
    std::shared_ptr<http::Handler> handler =
        std::make_shared<handler::ConfigHandler>(std::move(*next));
    // The new handler starts bare and has to be wrapped again on each reload.
    if (observing_.wrap) handler = observing_.wrap(std::move(handler));
    server_->replace({std::move(handler), std::move(tls)});
    logLine(line);
  }

  void beginDrain(int signal) {
    draining_ = true;
    drainBegan_ = Clock::now();
    // Clamped before the conversion to the clock's own unit, which a huge number of seconds would
    // overflow.
    int64_t seconds = std::min(*started_.Drain, kMaxDrainSeconds);
    deadline_.expires_after(std::chrono::seconds(seconds));
    // The deadline runs from the signal, so the time taken to close the listener counts towards
    // it.
    deadline_.async_wait([this](std::error_code ec) {
      if (!ec) finish(server_->openConnections());
    });
    server_->drain([this, signal] {
      asio::post(loop_, [this, signal] { listenerClosed(signal, *started_.Drain); });
    });
  }

  void listenerClosed(int signal, int64_t seconds) {
    logLine("drain: " + signalName(signal) + " received, listener closed; waiting up to " +
            std::to_string(seconds) + "s for " + connectionsText(server_->openConnections()));
    // Asked for only once the listener has closed. This and the deadline both end in finish() on
    // the loop's thread; whichever runs first exits the process, so the other never does.
    server_->whenAllClosed([this] { asio::post(loop_, [this] { finish(0); }); });
  }

  [[noreturn]] void finish(size_t cut) {
    logLine("drain: stopped after " + secondsText(Clock::now() - drainBegan_) + ", " +
            connectionsText(cut) + " cut at the deadline");
    // Has to come before _Exit, which runs no exit handlers and flushes no streams.
    if (observing_.flush) observing_.flush();
    // Worker threads still run: no static destructor may.
    std::_Exit(0);
  }

  // The signal's own default effect, as without the drain key.
  [[noreturn]] void endAtOnce(int signal) {
    logLine("drain: " + signalName(signal) + " received again, ending at once with " +
            connectionsText(server_->openConnections()) + " open");
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    // Reached only if raise() returns; SIGTERM, 15, then gives status 143.
    std::_Exit(128 + signal);
  }

  // Declared first: signals_ and deadline_ are built on it and must be destroyed before it. The
  // hint of 1 still lets other threads post.
  asio::io_context loop_{1};
  asio::signal_set signals_;
  asio::steady_timer deadline_;
  const Signals started_;
  const int64_t port_;
  const Timeouts startedTimeouts_;
  const Telemetry startedTelemetry_;
  Observing observing_;
  const std::vector<std::string> args_;
  // Null until run() sets it, before any handler can execute.
  server::Server* server_ = nullptr;
  std::string listeningOn_;
  bool draining_ = false;
  // Meaningful only once draining_ is true.
  Clock::time_point drainBegan_;
};

Result<std::unique_ptr<SignalControl>> SignalControl::create(const Config& config,
                                                             std::vector<std::string> args) {
  try {
    // The constructor is private, so std::make_unique could not call it. Failing to register a
    // signal throws, and becomes the Error below.
    return std::unique_ptr<SignalControl>(
        new SignalControl(std::make_unique<Loop>(config, std::move(args))));
  } catch (const std::system_error& e) {
    return Error("signals: " + systemErrorText(e.code()));
  }
}

SignalControl::SignalControl(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}
// Defined here because unique_ptr needs the complete Loop to delete it.
SignalControl::~SignalControl() = default;

void SignalControl::run(server::Server& server, const std::string& listeningOn,
                        Observing observing) {
  loop_->run(server, listeningOn, std::move(observing));
}

}  // namespace frontd
