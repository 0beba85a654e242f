// Errors of reply writers.
#include "http/reply_error.hpp"

#include <string>

namespace frontd::http {

namespace {

// Gives ReplyError values a std::error_code category with readable texts: make_error_code() pairs
// a value's number with the object from replyCategory(), and message() maps that number back to
// its text.
class ReplyCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http reply"; }
  std::string message(int value) const override {
    switch (static_cast<ReplyError>(value)) {
      case ReplyError::BodyNotAllowed:
        return "http: request method or response status code does not allow body";
      case ReplyError::ContentLengthExceeded:
        return "http: wrote more than the declared Content-Length";
      case ReplyError::ReplyState:
        return "http: reply no longer accepts this write";
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& replyCategory() {
  // Error codes compare categories by address, so all callers must share this one object.
  static const ReplyCategory category;
  return category;
}

}  // namespace frontd::http
