// The two ways a handler ends its request abnormally. The server catches them on the task that
// serves the request: HTTP/1.x closes the connection, HTTP/2 resets the stream.
#pragma once

#include <string>

namespace frontd::http {

// Logged by the server with the client's address, the text and the trace taken at the throw.
class TextAbort {
 public:
  explicit TextAbort(std::string text);
  const std::string& text() const { return text_; }
  const std::string& trace() const { return trace_; }

 private:
  std::string text_;
  std::string trace_;
};

// Not logged.
struct SilentAbort {};

}  // namespace frontd::http
