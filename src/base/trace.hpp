// Traces of the calls that led to a point, for the abnormal end and aborted requests.
#pragma once

#include <cstddef>
#include <string>

namespace frontd {

// The calling thread's stack as text, one frame a line, innermost first, cut to at most
// maxBytes bytes. skipFrames leaves out that many innermost frames (the tracing machinery).
std::string callTrace(size_t maxBytes = 65536, int skipFrames = 1);

}  // namespace frontd
