// The configuration records and NewConfig: the command line, then the YAML file over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"

namespace frontd {

struct Cert {
  std::string CRT;  // path of the certificate chain (PEM); non-empty selects HTTPS
  std::string Key;  // path of the private key (PEM); used only with CRT
};

// One routing target. An empty To means that the host has no endpoint.
struct Endpoint {
  std::string To;         // the back-end URL, or the redirect target when Redir is set
  bool Redir = false;     // answer every request with 303 to To instead of forwarding
  std::string BasicAuth;  // "user:password" that requests must carry; empty asks for none
};

// Hashes a key and any view of one alike, so that a request's host value is looked up in the
// tables without a key string made of it.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

// Inner key (the host value before its first ".") to endpoint.
using InnerTable = std::unordered_map<std::string, Endpoint, KeyHash, std::equal_to<>>;
// Outer key (the host value from its first "." on, port included) to inner table.
using DomainTable = std::unordered_map<std::string, InnerTable, KeyHash, std::equal_to<>>;

// Time limits (the file's "timeouts"), each zero when the file sets none: no limit.
struct Timeouts {
  std::chrono::seconds Handshake{0};  // a TLS handshake, from the accept to its end
  std::chrono::seconds Header{0};     // an HTTP/1.x request head, from its first byte to its end
  std::chrono::seconds Idle{0};       // a connection without a request in progress
  std::chrono::seconds Backend{0};    // a back-end's dial and reply head, counted afresh from
                                      // each piece of the request body
  bool operator==(const Timeouts&) const = default;
};

// What the process does on an operator's signals. Both are off unless their keys are in the
// file: the signals then keep their default effect of ending the process at once.
struct Signals {
  // SIGTERM and SIGINT stop serving in order: the listener closes, the connections finish
  // what is in progress for at most this many seconds, and the process ends with status 0.
  std::optional<int64_t> Drain;
  // SIGHUP reads the configuration file and the certificate files again.
  bool Reload = false;
  bool operator==(const Signals&) const = default;
};

// What the operator sees of the traffic; each part is off while its key is absent.
struct Telemetry {
  bool AccessLog = false;  // one JSON line per finished request on standard output
  std::string Metrics;     // "host:port" of the metrics listener; empty for none
  bool operator==(const Telemetry&) const = default;
};

// The whole configuration; read-only once serving has begun, so any thread may read it.
struct Config {
  frontd::Cert Cert;
  int64_t Port = 0;
  DomainTable Domains;
  frontd::Timeouts Timeouts;
  frontd::Signals Signals;
  frontd::Telemetry Telemetry;
};

// Builds the configuration from the command line (args[0] is the program name as invoked) and
// the file that -f names. Option errors have already written their message and the usage
// listing to standard error when they are returned.
Result<Config> NewConfig(std::span<const std::string> args);

}  // namespace frontd
