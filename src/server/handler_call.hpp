// The one catch point of a request's task, shared by the HTTP/1.x and HTTP/2 connections.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http/handler.hpp"

namespace frontd::server {

// How a handler's call ended.
struct HandlerOutcome {
  enum class Kind {
    Completed,  // the handler returned
    Aborted,    // http::TextAbort: text and trace are the abort's, taken where it was thrown
    Silent,     // http::SilentAbort: nothing is logged
    Failed,     // any other exception: text is its what() ("unknown exception" for a value of
                // a type outside std::exception), trace where it was caught
  };
  Kind kind = Kind::Completed;
  std::string text;
  std::string trace;

  // The request ends abnormally: HTTP/1.x closes the connection, HTTP/2 resets the stream.
  bool abnormal() const { return kind != Kind::Completed; }
};

// Runs handler.ServeHTTP(reply, request) on the calling coroutine and catches whatever it
// throws, so that an exception ends its request only, never the connection's other requests
// or the worker.
asio::awaitable<HandlerOutcome> callHandler(http::Handler& handler, http::ReplyWriter& reply,
                                            http::Request& request);

// How a task whose exception is failure ended, as callHandler would give it had the handler
// thrown it; the trace is taken here.
HandlerOutcome outcomeOf(std::exception_ptr failure);

// Writes "PROTOCOL: panic serving REMOTE: TEXT\nTRACE" for an abort or a failure, nothing for
// the other outcomes; protocol is "http" (HTTP/1.x) or "http2", remoteAddr the client's
// host:port.
void logOutcome(const HandlerOutcome& outcome, std::string_view protocol,
                std::string_view remoteAddr);

}  // namespace frontd::server
