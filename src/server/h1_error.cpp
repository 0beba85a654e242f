// Errors of HTTP/1.x request bodies.
#include "server/h1_error.hpp"

#include <string>

namespace frontd::server {

namespace {

// Gives H1Error codes their text: make_error_code pairs a value with the object from h1Category,
// and message casts the int back to choose the string.
class H1Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http1"; }
  std::string message(int value) const override {
    switch (static_cast<H1Error>(value)) {
      case H1Error::UnexpectedEof:
        return "unexpected EOF";
      case H1Error::MalformedBody:
        return "malformed request body framing";
      case H1Error::TrailersTooLarge:
        return "request trailers too large";
      case H1Error::BodyUnavailable:
        return "http: invalid read on closed body";
    }
    // Reached for an int that names no enumerator, such as 0.
    return "unknown error";
  }
};

}  // namespace

const std::error_category& h1Category() {
  // One shared instance, because std::error_code equality compares categories by address;
  // bodyBroken's comparisons depend on it.
  static const H1Category category;
  return category;
}

}  // namespace frontd::server
