// Transparent gzip: a reply body decompressed as it is read.
#pragma once

#include <zlib.h>

#include <memory>
#include <vector>

#include "http/stream.hpp"

namespace frontd::client {

// Inflates a gzip body (RFC 1952, concatenated members included) piece by piece: only one
// input buffer is held, never the whole body. Data that does not decompress, or that ends
// inside a member, is a read error (BodyError::BadGzip, BodyError::Truncated).
class GunzipBody final : public http::Body {
 public:
  explicit GunzipBody(std::unique_ptr<http::Body> compressed);
  ~GunzipBody() override;
  GunzipBody(const GunzipBody&) = delete;
  GunzipBody& operator=(const GunzipBody&) = delete;

  asio::awaitable<http::IoResult> read(std::span<char> buf) override;
  void close() override { compressed_->close(); }

 private:
  std::unique_ptr<http::Body> compressed_;
  std::vector<char> input_;
  z_stream zs_{};
  bool inMember_ = false;  // inside a gzip member, whose end has not been reached
  bool sourceEnded_ = false;
  std::error_code failed_;
};

}  // namespace frontd::client
