// The body of an HTTP/1.x request.
#include "server/h1_body.hpp"

#include "server/h1_error.hpp"

namespace frontd::server {

asio::awaitable<http::IoResult> H1Body::read(std::span<char> buf) {
  if (closed_ || client_.takenOver()) {
    co_return http::IoResult{make_error_code(H1Error::BodyUnavailable), 0};
  }
  if (expectContinue_) {
    // Once this is cleared, continuePending() no longer makes exchange() close the connection
    // after the reply.
    expectContinue_ = false;
    co_await reply_.sendContinue();
  }
  http::IoResult r = co_await client_.reader().readBody(buf, trailer_);
  // The callback is taken out before it runs, so another read at the end finds atEnd_ empty.
  if (client_.reader().bodyDone() && atEnd_) std::exchange(atEnd_, nullptr)();
  co_return r;
}

}  // namespace frontd::server
