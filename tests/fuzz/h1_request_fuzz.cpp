// The HTTP/1.x request side: the bytes a client sends, through the server's request reader as
// its connection drives it: a head, the request record built from it, the body read to its end
// (or discarded, as after a handler that left it unread), then the next request. The input's
// first bytes choose how reads cut the client's bytes and the size of the body reads.
#include <cstdint>

#include <asio/error.hpp>

#include "fuzz_check.hpp"
#include "fuzz_support.hpp"
#include "http/header.hpp"
#include "http/request.hpp"
#include "server/h1_reader.hpp"
#include "server/h1_request.hpp"

namespace {

using frontd::server::HeadStatus;

// Reads the body as a handler would, checking that a sized body that ends well brings exactly
// its declared bytes. False when the connection cannot go on.
asio::awaitable<bool> readWholeBody(frontd::server::RequestReader& reader, int64_t declared,
                                    size_t bufferSize) {
  frontd::http::Header trailer;
  std::vector<char> buf(bufferSize);
  int64_t total = 0;
  while (!reader.bodyDone()) {
    frontd::http::IoResult r = co_await reader.readBody(buf, trailer);
    if (r.n > buf.size())
      frontd::fuzz::fail("a body read reports more bytes than its buffer holds");
    total += static_cast<int64_t>(r.n);
    if (r.ec == asio::error::eof) break;
    if (r.ec) co_return false;
  }
  if (!reader.bodyDone()) frontd::fuzz::fail("a body read gave its end while the body goes on");
  if (reader.bodyBroken()) frontd::fuzz::fail("a body that ended well counts as broken");
  if (declared >= 0 && total != declared) frontd::fuzz::fail("a sized body brought another length");
  co_return true;
}

asio::awaitable<void> serve(frontd::fuzz::Input& input) {
  const size_t piece = frontd::fuzz::pieceSize(input.byte());
  const size_t bufferSize = input.byte() % 64 + 1;
  const uint8_t discardMask = input.byte();
  frontd::fuzz::MemoryStream stream(input.rest(), piece);
  frontd::server::RequestReader reader(stream);
  for (unsigned n = 0;; ++n) {
    if (co_await reader.readHead() != HeadStatus::Ok) break;
    const frontd::server::RequestHead& head = reader.head();
    frontd::http::Request request;
    const bool refused = frontd::server::buildRequest(head, request).has_value();
    const bool upgrade = head.upgrade;
    const int64_t declared = head.contentLength;
    reader.releaseHead();
    if (refused) break;
    if (discardMask >> (n % 8) & 1) {
      if (!co_await reader.discardBody(256 * 1024)) break;
    } else if (!co_await readWholeBody(reader, declared, bufferSize)) {
      break;
    }
    if (upgrade) {
      (void)reader.takeBuffered();
      co_return;
    }
    reader.releaseIdleBuffers();
  }
  co_await reader.drainInput(256 * 1024);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  frontd::fuzz::Input input(data, size);
  frontd::fuzz::runTask(serve(input));
  return 0;
}
