// The answer of a relay that failed before the back-end's final reply.
#include "upstream/relay_failure.hpp"

#include "base/log.hpp"

namespace frontd::upstream {

void relayFailure(http::ReplyWriter& reply, const Error& error, int status) {
  logLine("http: proxy error: " + error.text());
  reply.writeStatus(status);
}

}  // namespace frontd::upstream
