// A stand-in for the forwarding layer that records what the handler hands it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "reply_recorder.hpp"

namespace frontd::handler::testing {

struct ForwardCall {
  std::string to;
  std::string key;
  Fields replyHeader;  // the reply headers already set when forwarding began
  std::chrono::seconds backendLimit;
};

// The last call of upstream::forward in this test binary; reset it before each case.
extern std::optional<ForwardCall> lastForward;

}  // namespace frontd::handler::testing
