// The catch point of a request's task.
#include "server/handler_call.hpp"

#include <exception>

#include "base/log.hpp"
#include "base/trace.hpp"
#include "http/abort.hpp"

namespace frontd::server {

// Turns the way a request's handler ends, by return or by throw, into a HandlerOutcome value:
// callHandler awaits the handler and passes what it throws to outcomeOf, and logOutcome formats
// the result as one log record.
asio::awaitable<HandlerOutcome> callHandler(http::Handler& handler, http::ReplyWriter& reply,
                                            http::Request& request) {
  try {
    co_await handler.ServeHTTP(reply, request);
  } catch (...) {
    co_return outcomeOf(std::current_exception());
  }
  co_return HandlerOutcome{};
}

HandlerOutcome outcomeOf(std::exception_ptr failure) {
  using Kind = HandlerOutcome::Kind;
  try {
    // Rethrowing lets the catch clauses sort the exception by type; failure must not be null,
    // since rethrowing a null exception_ptr is undefined.
    std::rethrow_exception(failure);
  } catch (const http::TextAbort& abort) {
    return HandlerOutcome{Kind::Aborted, abort.text(), abort.trace()};
  } catch (const http::SilentAbort&) {
    return HandlerOutcome{Kind::Silent, "", ""};
  } catch (const std::exception& e) {
    return HandlerOutcome{Kind::Failed, e.what(), callTrace()};
  } catch (...) {
    return HandlerOutcome{Kind::Failed, "unknown exception", callTrace()};
  }
}

void logOutcome(const HandlerOutcome& outcome, std::string_view protocol,
                std::string_view remoteAddr) {
  // Completed and Silent outcomes leave no line.
  if (outcome.kind != HandlerOutcome::Kind::Aborted && outcome.kind != HandlerOutcome::Kind::Failed)
    return;
  std::string line(protocol);
  line += ": panic serving ";
  line += remoteAddr;
  line += ": ";
  line += outcome.text;
  line += '\n';
  line += outcome.trace;
  logLine(line);
}

}  // namespace frontd::server
