// Aborts.
#include "http/abort.hpp"

#include "base/trace.hpp"

namespace frontd::http {

// Takes the trace at construction, before unwinding discards the throwing frames.
TextAbort::TextAbort(std::string text) : text_(std::move(text)), trace_(callTrace(65536, 2)) {}

}  // namespace frontd::http
