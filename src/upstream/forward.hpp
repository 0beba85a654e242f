// Forwarding one request to the back-end that an endpoint's target names.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "http/reply_writer.hpp"
#include "http/request.hpp"

namespace frontd::upstream {

// Forwards `request` to the target URL `to` and relays the back-end's reply on `reply`, on the
// task that serves the request. `key` is the request's host value up to its first "."; it
// names the endpoint in the log line of a target that does not parse, which is answered with
// 502 and no body. A back-end that has not given its reply head within backendLimit (zero: no
// limit) gives 504 (relayRequest). Ends with the request answered, or throws http::SilentAbort
// when a reply body breaks off (the server then cuts the connection or resets the stream).
asio::awaitable<void> forward(http::ReplyWriter& reply, http::Request& request,
                              const std::string& to, const std::string& key,
                              std::chrono::seconds backendLimit = {});

}  // namespace frontd::upstream
