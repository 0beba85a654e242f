// Transparent gzip.
#include "client/gunzip_body.hpp"

#include <asio/error.hpp>

#include "client/body_error.hpp"

namespace frontd::client {

namespace {
constexpr size_t kInputBytes = 16 * 1024;
// 16 added to the window bits makes zlib expect the gzip wrapper.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
}  // namespace

GunzipBody::GunzipBody(std::unique_ptr<http::Body> compressed)
    : compressed_(std::move(compressed)), input_(kInputBytes) {
  // A failed set-up is kept in failed_, so the first read reports it without touching the source.
  if (inflateInit2(&zs_, kGzipWindowBits) != Z_OK) failed_ = BodyError::BadGzip;
}

// Also runs after a failed inflateInit2: zlib then finds no state in zs_ and frees nothing.
GunzipBody::~GunzipBody() { inflateEnd(&zs_); }

asio::awaitable<http::IoResult> GunzipBody::read(std::span<char> buf) {
  if (buf.empty()) co_return http::IoResult{failed_, 0};
  while (!failed_) {
    if (zs_.avail_in == 0) {
      if (sourceEnded_) {
        // A body may end between members, but not inside one.
        failed_ =
            inMember_ ? std::error_code(BodyError::Truncated) : std::error_code(asio::error::eof);
        break;
      }
      http::IoResult got = co_await compressed_->read(input_);
      zs_.next_in = reinterpret_cast<Bytef*>(input_.data());
      zs_.avail_in = static_cast<uInt>(got.n);
      // The end may come together with bytes, so it is only noted here; the loop inflates those
      // bytes before it acts on sourceEnded_.
      if (got.ec == asio::error::eof) {
        sourceEnded_ = true;
      } else if (got.ec) {
        failed_ = got.ec;
        break;
      }
      continue;
    }
    if (!inMember_) {
      // Done only once a further byte is there, so a body that stops right after a member ends in
      // eof, not Truncated.
      inflateReset(&zs_);
      inMember_ = true;
    }
    zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs_.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t n = buf.size() - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      inMember_ = false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      // Z_BUF_ERROR is no failure: inflate could not go on, and the loop fetches more input.
      failed_ = BodyError::BadGzip;
    }
    // Bytes inflated before bad data go out along with the error, which later reads repeat with a
    // count of 0.
    if (n > 0) co_return http::IoResult{failed_, n};
  }
  co_return http::IoResult{failed_, 0};
}

}  // namespace frontd::client
