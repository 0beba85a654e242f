// An outbound request at the wire.
#include "client/request_writer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include <asio/error.hpp>

#include "http/wire.hpp"

namespace frontd::client {

namespace {

constexpr size_t kChunkBytes = 32 * 1024;
// Room for the chunk-size line ("7fff\r\n") in front of the data, and for the CRLF after it.
constexpr size_t kChunkPrefixRoom = 16;

bool isChunked(const http::Request& request) {
  return hasBody(request) && request.contentLength < 0;
}

// RFC 9110 section 8.6: a length is sent for a request without content only where the method
// gives content a meaning.
bool expectsContent(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

std::string joinNames(const http::Header& table) {
  std::string names;
  for (const http::Header::Field& field : table.fields()) {
    if (!names.empty()) names += ",";
    names += field.name;
  }
  return names;
}

// Room for a typical head at once, so that building it seldom reallocates.
constexpr size_t kHeadReserveBytes = 512;

Error readError(const std::error_code& ec) {
  return Error("read request body: " + systemErrorText(ec));
}

// Closing rather than ending the sending side: a request cut short must not reach the
// back-end as one that is complete, nor be answered as one.
Error readFailed(http::Stream& stream, Error error) {
  stream.close();
  return error;
}

Error writeError(const std::error_code& ec) {
  return Error("write request body: " + systemErrorText(ec));
}

asio::awaitable<Result<void>> writeSized(http::Stream& stream, http::Body& body, int64_t length) {
  std::vector<char> buf(kChunkBytes);
  int64_t remaining = length;
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining, buf.size()));
    http::IoResult got = co_await body.read(std::span(buf.data(), want));
    if (got.n > 0) {
      http::IoResult put = co_await stream.writeAll(std::span(buf.data(), got.n));
      if (put.ec) co_return writeError(put.ec);
      remaining -= static_cast<int64_t>(got.n);
    }
    if (got.ec == asio::error::eof && remaining > 0) {
      co_return readFailed(
          stream, Error("request body shorter than its declared length " + std::to_string(length)));
    }
    if (got.ec && got.ec != asio::error::eof) {
      co_return readFailed(stream, readError(got.ec));
    }
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> writeChunked(http::Stream& stream, http::Body& body,
                                           const http::Header& trailer) {
  std::vector<char> buf(kChunkPrefixRoom + kChunkBytes + 2);
  for (;;) {
    http::IoResult got = co_await body.read(std::span(buf.data() + kChunkPrefixRoom, kChunkBytes));
    if (got.n > 0) {
      std::array<char, kChunkPrefixRoom> line;
      int len = std::snprintf(line.data(), line.size(), "%zx\r\n", got.n);
      char* start = buf.data() + kChunkPrefixRoom - len;
      std::copy_n(line.data(), len, start);
      char* end = buf.data() + kChunkPrefixRoom + got.n;
      *end++ = '\r';
      *end++ = '\n';
      http::IoResult put = co_await stream.writeAll(std::span<const char>(start, end));
      if (put.ec) co_return writeError(put.ec);
    }
    if (got.ec == asio::error::eof) break;
    if (got.ec) co_return readFailed(stream, readError(got.ec));
  }
  // The trailer is complete only now that the body has been read to its end.
  std::string last = "0\r\n";
  http::appendFields(last, trailer);
  last += "\r\n";
  http::IoResult put = co_await stream.writeAll(last);
  if (put.ec) co_return writeError(put.ec);
  co_return Result<void>();
}

}  // namespace

bool hasBody(const http::Request& request) {
  return request.body != nullptr && request.contentLength != 0;
}

bool addsGzip(const http::Request& request) {
  return !request.header.has("Accept-Encoding") && !request.header.has("Range") &&
         request.method != "HEAD";
}

std::string requestHead(const http::Request& request, bool addGzip) {
  std::string_view method = request.method;
  if (method.empty()) method = "GET";
  const std::string path = request.url.escapedPath();
  std::string head;
  head.reserve(kHeadReserveBytes);
  head.append(method).append(" ").append(path.empty() ? std::string_view("/") : path);
  if (!request.url.rawQuery.empty()) head.append("?").append(request.url.rawQuery);
  head.append(" HTTP/1.1\r\n");

  // The fields the client writes itself go first, straight into the head.
  http::appendField(head, "Host", request.host.empty() ? request.url.host : request.host);
  std::string_view agent = request.header.get("User-Agent");
  if (!agent.empty()) http::appendField(head, "User-Agent", agent);
  if (isChunked(request)) {
    http::appendField(head, "Transfer-Encoding", "chunked");
    if (!request.trailer.empty()) http::appendField(head, "Trailer", joinNames(request.trailer));
  } else if (hasBody(request)) {
    http::appendField(head, "Content-Length", std::to_string(request.contentLength));
  } else if (expectsContent(method)) {
    http::appendField(head, "Content-Length", "0");
  }
  http::appendFields(head, request.header,
                     {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"});
  if (addGzip) head += "Accept-Encoding: gzip\r\n";
  head += "\r\n";
  return head;
}

asio::awaitable<Result<void>> writeBody(http::Stream& stream, http::Body& body,
                                        int64_t contentLength, const http::Header& trailer) {
  if (contentLength < 0) co_return co_await writeChunked(stream, body, trailer);
  co_return co_await writeSized(stream, body, contentLength);
}

}  // namespace frontd::client
