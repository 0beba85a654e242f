// An outbound request at the wire: its HTTP/1.1 head and its body.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/request.hpp"
#include "http/stream.hpp"

namespace frontd::client {

// True when the client may ask for gzip itself and undo it on the reply: the request names no
// "Accept-Encoding" and no "Range", and is not HEAD.
bool addsGzip(const http::Request& request);

// The request line and header block: the method, the escaped path ("/" when empty) and
// "?query" when the query is non-empty; "Host" from the host value; "User-Agent" unless its
// value is empty; the body's framing ("Content-Length", or "Transfer-Encoding: chunked" with
// "Trailer" when no length is declared); every other field in table order; and
// "Accept-Encoding: gzip" when addGzip holds. No "Connection" of its own.
std::string requestHead(const http::Request& request, bool addGzip);

// The body that requestHead framed, written to stream: contentLength bytes of body, or chunks
// ending with the fields of trailer (read once body has ended) when contentLength is -1. A
// body that fails to read, or ends before its declared length, is an error and closes stream
// at once: the back-end must not take what it got for a whole request (no last chunk, no FIN
// that a reader of a shortened request might accept) nor answer it.
asio::awaitable<Result<void>> writeBody(http::Stream& stream, http::Body& body,
                                        int64_t contentLength, const http::Header& trailer);

// True when the request carries a body that writeBody sends.
bool hasBody(const http::Request& request);

}  // namespace frontd::client
