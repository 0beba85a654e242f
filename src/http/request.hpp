// The request record and the words used across the code base.
//
// The *client* is the peer connected to us; the *back-end* is the server that an endpoint's
// target names; *upstream* is our side facing the back-end. "h1" and "h2" mark protocol versions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "http/cancellation.hpp"
#include "http/header.hpp"
#include "http/stream.hpp"
#include "url/url.hpp"

namespace frontd::http {

// Runs for each informational reply (100 to 199 but 101) that a back-end sends before its
// final reply, on the exchange's task, with the reply's status and header table.
using InformationalHook = std::function<asio::awaitable<void>(int status, const Header& header)>;

// What forwarding learnt of the back-end, for the access log and the metrics; only filled in
// for a request that carries one.
struct ForwardReport {
  std::string backendAddr;  // the address dialled: "ip:port" once connected, else as asked
  std::chrono::steady_clock::duration untilReplyHead{};  // from the exchange's start
  int replyStatus = 0;  // the back-end's final status; 0 when none came
};

// An HTTP request: inbound as the server read it, or outbound as the relay sends it.
struct Request {
  std::string method;  // as sent, case kept
  url::URL url;        // scheme and host only when the target was in absolute form
  int protoMajor = 1;
  int protoMinor = 1;
  std::string host;            // the host value: the target's host, or "Host" / ":authority"
  Header header;               // "Host" is not in it; fields in arrival order
  Header trailer;              // trailer fields, complete once the body has been read to its end
  int64_t contentLength = -1;  // the declared body length, -1 when none is declared
  Body* body = nullptr;        // null when there is no body; owned by the server connection
  std::string remoteAddr;      // the client's address as host:port ("[v6]:port" for IPv6)
  Cancellation* cancel = nullptr;     // fired when the client goes away or the request ends
  InformationalHook onInformational;  // outbound requests only
  ForwardReport* report = nullptr;    // filled in by forwarding when set; the outbound copy too
};

}  // namespace frontd::http
