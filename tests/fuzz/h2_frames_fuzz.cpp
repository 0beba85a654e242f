// The HTTP/2 server side, structure-aware: the input is a script of frames that this target
// writes with valid frame headers (RFC 9113 section 4.1) around fuzzed payloads, so that the
// fuzzer spends its time in the frame handlers instead of on framing. Header blocks can be
// written by an HPACK encoder from fields that the input picks, so requests reach the handler.
//
// The first byte chooses how reads cut the frames. Each frame then reads:
//   type   byte: below 0xF0 the frame type is byte % 10 (DATA to CONTINUATION), else the byte
//   flags  byte
//   stream byte: 0xFF and four bytes (the reserved bit included), else the byte itself
//   form   byte: bit 0 asks for an encoded header block (HEADERS, PUSH_PROMISE, CONTINUATION;
//          the padding and priority fields that the flags announce are read raw first), bit 1
//          for a two-byte payload length instead of one
//   then the payload's length and bytes (short input is padded with zeros), or the fields:
//   a count byte (% 8), and per field a name byte (an index into kNames, or past it a name of
//   up to 31 bytes from the input) and a value of up to 63 bytes (a length byte and the bytes).
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "h2_support.hpp"

namespace {

constexpr std::string_view kNames[] = {
    ":method",
    ":scheme",
    ":path",
    ":authority",
    ":status",
    ":protocol",
    "content-length",
    "content-type",
    "te",
    "host",
    "connection",
    "cookie",
    "trailer",
    "expect",
    "transfer-encoding",
    "upgrade",
    "user-agent",
    "accept-encoding",
    "x-forwarded-for",
};
constexpr size_t kNameCount = std::size(kNames);

struct DeflaterDeleter {
  void operator()(nghttp2_hd_deflater* d) const { nghttp2_hd_deflate_del(d); }
};
using Deflater = std::unique_ptr<nghttp2_hd_deflater, DeflaterDeleter>;

void appendNumber(std::string& out, uint64_t v, size_t bytes) {
  for (size_t i = bytes; i-- > 0;) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

std::string padded(std::string_view bytes, size_t length) {
  std::string out(bytes);
  out.resize(length, '\0');
  return out;
}

// A header block from the fields the input picks, encoded with the connection's one encoder
// (its dynamic table carries over from block to block, as the server's decoder expects).
std::string headerBlock(frontd::fuzz::Input& input, nghttp2_hd_deflater* deflater) {
  std::vector<std::string> texts;
  const size_t count = input.byte() % 8;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t pick = input.byte();
    texts.emplace_back(pick < kNameCount ? kNames[pick] : input.take(input.byte() % 32));
    texts.emplace_back(input.take(input.byte() % 64));
  }
  std::vector<nghttp2_nv> fields;
  for (size_t i = 0; i < texts.size(); i += 2) {
    fields.push_back({reinterpret_cast<uint8_t*>(texts[i].data()),
                      reinterpret_cast<uint8_t*>(texts[i + 1].data()), texts[i].size(),
                      texts[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
  }
  std::string block(nghttp2_hd_deflate_bound(deflater, fields.data(), fields.size()), '\0');
  const ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(block.data()),
                                          block.size(), fields.data(), fields.size());
  block.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return block;
}

// A header block with the fields before it and the padding after it that the type and flags
// call for, those read raw.
std::string headerPayload(frontd::fuzz::Input& input, uint8_t type, uint8_t flags,
                          nghttp2_hd_deflater* deflater) {
  std::string payload;
  size_t padLength = 0;
  if ((type == NGHTTP2_HEADERS || type == NGHTTP2_PUSH_PROMISE) && (flags & NGHTTP2_FLAG_PADDED)) {
    padLength = input.byte() % 16;
    payload += static_cast<char>(padLength);
  }
  if (type == NGHTTP2_HEADERS && (flags & NGHTTP2_FLAG_PRIORITY))
    payload += padded(input.take(5), 5);
  if (type == NGHTTP2_PUSH_PROMISE) payload += padded(input.take(4), 4);
  payload += headerBlock(input, deflater);
  payload.append(padLength, '\0');
  return payload;
}

std::string frame(frontd::fuzz::Input& input, nghttp2_hd_deflater* deflater) {
  const uint8_t typeByte = input.byte();
  const uint8_t type = typeByte < 0xF0 ? typeByte % 10 : typeByte;
  const uint8_t flags = input.byte();
  const uint8_t streamByte = input.byte();
  const uint32_t stream = streamByte == 0xFF ? static_cast<uint32_t>(input.number(4)) : streamByte;
  const uint8_t form = input.byte();
  std::string payload;
  const bool block =
      type == NGHTTP2_HEADERS || type == NGHTTP2_PUSH_PROMISE || type == NGHTTP2_CONTINUATION;
  if (block && (form & 1)) {
    payload = headerPayload(input, type, flags, deflater);
  } else {
    const size_t length = input.number(form & 2 ? 2 : 1);
    payload = padded(input.take(length), length);
  }
  std::string out;
  appendNumber(out, payload.size(), 3);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  appendNumber(out, stream, 4);
  return out + payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  frontd::fuzz::Input input(data, size);
  const size_t piece = frontd::fuzz::pieceSize(input.byte());
  nghttp2_hd_deflater* raw = nullptr;
  if (nghttp2_hd_deflate_new(&raw, 4096) != 0) return 0;
  Deflater deflater(raw);
  std::string frames;
  while (!input.empty()) frames += frame(input, deflater.get());
  frontd::fuzz::serveH2(std::move(frames), piece);
  return 0;
}
