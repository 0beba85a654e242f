// The HTTP/1.x request side: the bytes a client sends, through the server's request reader as
// its connection drives it: a head, the request record built from it, the body read to its end
// (or discarded, as after a handler that left it unread), then the next request. The input's
// first bytes choose how reads cut the client's bytes, the size of the body reads and which
// bodies are discarded. The reader must make the same of the bytes whether they come whole or
// cut that way.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/error.hpp>

#include "fuzz_check.hpp"
#include "fuzz_support.hpp"
#include "http/header.hpp"
#include "http/request.hpp"
#include "server/h1_reader.hpp"
#include "server/h1_request.hpp"

namespace {

using frontd::server::HeadStatus;

struct Script {
  std::string_view bytes;
  size_t piece;
  size_t bufferSize;
  uint8_t discardMask;  // bit n % 8: the body of request n is discarded rather than read
};

void describeHead(const frontd::server::RequestHead& head, std::string& out) {
  out += std::string(head.method) + " " + std::string(head.target) + " " +
         std::to_string(head.protoMajor) + "." + std::to_string(head.protoMinor) +
         " length=" + std::to_string(head.contentLength) + (head.upgrade ? " upgrade" : "") +
         (head.codedBeyondChunked ? " coded" : "") + "\n";
  for (const auto& [name, value] : head.fields) {
    out += " " + std::string(name) + ": " + std::string(value) + "\n";
  }
}

// Reads the body as a handler would, checking that a sized body that ends well brings exactly
// its declared bytes. False when the connection cannot go on.
asio::awaitable<bool> readWholeBody(frontd::server::RequestReader& reader, int64_t declared,
                                    size_t bufferSize, std::string& out) {
  frontd::http::Header trailer;
  std::vector<char> buf(bufferSize);
  int64_t total = 0;
  while (!reader.bodyDone()) {
    frontd::http::IoResult r = co_await reader.readBody(buf, trailer);
    if (r.n > buf.size()) {
      frontd::fuzz::fail("a body read reports more bytes than its buffer holds");
    }
    out.append(buf.data(), r.n);
    total += static_cast<int64_t>(r.n);
    if (r.ec == asio::error::eof) break;
    if (r.ec) {
      out += "\nbody error: " + r.ec.message() + "\n";
      co_return false;
    }
  }
  if (!reader.bodyDone()) frontd::fuzz::fail("a body read gave its end while the body goes on");
  if (reader.bodyBroken()) frontd::fuzz::fail("a body that ended well counts as broken");
  if (declared >= 0 && total != declared) frontd::fuzz::fail("a sized body brought another length");
  out += "\n";
  for (const auto& field : trailer.fields()) {
    for (const auto& value : field.values)
      out.append(" trailer ").append(field.name).append(": ").append(value) += "\n";
  }
  co_return true;
}

// What the reader made of the script's bytes, as text.
asio::awaitable<void> serve(const Script& script, std::string& out) {
  frontd::fuzz::MemoryStream stream(script.bytes, script.piece);
  frontd::server::RequestReader reader(stream);
  for (unsigned n = 0;; ++n) {
    const HeadStatus status = co_await reader.readHead();
    out += "head " + std::to_string(static_cast<int>(status)) + "\n";
    if (status != HeadStatus::Ok) break;
    const frontd::server::RequestHead& head = reader.head();
    describeHead(head, out);
    frontd::http::Request request;
    const bool refused = frontd::server::buildRequest(head, request).has_value();
    const bool upgrade = head.upgrade;
    const int64_t declared = head.contentLength;
    reader.releaseHead();
    if (refused) co_return;
    if (script.discardMask >> (n % 8) & 1) {
      const bool discarded = co_await reader.discardBody(256 * 1024);
      out += discarded ? "discarded\n" : "discard failed\n";
      if (!discarded) break;
    } else if (!co_await readWholeBody(reader, declared, script.bufferSize, out)) {
      break;
    }
    if (upgrade) {
      // The bytes past the head, those the reader holds and those still to come, go to the
      // new protocol; where the reads cut them does not matter.
      out += "taken over with " + reader.takeBuffered();
      char buf[512];
      while (true) {
        frontd::http::IoResult r = co_await stream.readSome(buf);
        out.append(buf, r.n);
        if (r.ec) break;
      }
      out += "\n";
      co_return;
    }
    reader.releaseIdleBuffers();
  }
  co_await reader.drainInput(256 * 1024);
}

std::string transcript(const Script& script) {
  std::string out;
  frontd::fuzz::runTask(serve(script, out));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  frontd::fuzz::Input input(data, size);
  Script script;
  script.piece = frontd::fuzz::pieceSize(input.byte());
  script.bufferSize = input.byte() % 64 + 1;
  script.discardMask = input.byte();
  script.bytes = input.rest();
  const std::string cut = transcript(script);
  if (script.piece == SIZE_MAX) return 0;
  script.piece = SIZE_MAX;
  const std::string whole = transcript(script);
  if (cut != whole)
    frontd::fuzz::fail("the reader reads cut input otherwise", cut + "\n----\n" + whole);
  return 0;
}
