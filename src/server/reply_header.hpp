// The header table of one reply as both reply writers keep it.
#pragma once

#include "http/header.hpp"

namespace frontd::server {

// The handler's table until the final status is written; then fix() sets it aside as the one
// that goes out (moved, not copied), and a handler that asks for the table again gets a copy
// of it whose changes have no effect.
class ReplyHeader {
 public:
  http::Header& forHandler() {
    if (fixed_ && !copied_) {
      handler_ = sent_;
      copied_ = true;
    }
    return handler_;
  }
  void fix() {
    sent_ = std::move(handler_);
    handler_.clear();
    fixed_ = true;
  }
  // The table as fixed, for the writer to complete and send.
  http::Header& sent() { return sent_; }

 private:
  http::Header handler_;
  http::Header sent_;
  bool fixed_ = false;
  bool copied_ = false;  // handler_ holds a copy of sent_
};

}  // namespace frontd::server
