// The answer of a relay that failed before the back-end's final reply.
#pragma once

#include "base/error.hpp"
#include "http/reply_writer.hpp"

namespace frontd::upstream {

// Logs "http: proxy error: TEXT" and answers 502 with no body.
void relayFailure(http::ReplyWriter& reply, const Error& error);

}  // namespace frontd::upstream
