// The answer of a relay that failed before the back-end's final reply.
#pragma once

#include "base/error.hpp"
#include "http/reply_writer.hpp"

namespace frontd::upstream {

// Logs "http: proxy error: TEXT" and answers status (502 unless told otherwise) with no body.
void relayFailure(http::ReplyWriter& reply, const Error& error, int status = 502);

}  // namespace frontd::upstream
