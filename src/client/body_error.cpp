// Errors of reading a back-end's reply body.
#include "client/body_error.hpp"

#include <string>

namespace frontd::client {

namespace {

class BodyErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "reply body"; }
  std::string message(int value) const override {
    switch (static_cast<BodyError>(value)) {
      case BodyError::Truncated:
        return "unexpected EOF";
      case BodyError::Malformed:
        return "malformed chunked encoding";
      case BodyError::BadGzip:
        return "gzip: invalid compressed data";
      case BodyError::Closed:
        return "read on closed reply body";
    }
    // An error_code can carry any int, so a value outside the enum still gets a text.
    return "reply body error";
  }
};

}  // namespace

const std::error_category& bodyErrorCategory() {
  // Error codes compare their categories by address, so every caller must get this one object.
  static const BodyErrorCategory category;
  return category;
}

// Found by argument-dependent lookup when a BodyError converts to std::error_code.
std::error_code make_error_code(BodyError e) { return {static_cast<int>(e), bodyErrorCategory()}; }

}  // namespace frontd::client
