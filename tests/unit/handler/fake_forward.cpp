// Defines upstream::forward for the dispatch tests, in place of the forwarding layer's.
#include "fake_forward.hpp"

#include "upstream/forward.hpp"

namespace frontd::handler::testing {
std::optional<ForwardCall> lastForward;
}  // namespace frontd::handler::testing

namespace frontd::upstream {

asio::awaitable<void> forward(http::ReplyWriter& reply, http::Request&, const std::string& to,
                              const std::string& key, std::chrono::seconds backendLimit) {
  handler::testing::lastForward = handler::testing::ForwardCall{
      to, key, handler::testing::fieldsOf(reply.header()), backendLimit};
  co_return;
}

}  // namespace frontd::upstream
