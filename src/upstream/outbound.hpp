// The outbound request: what the relay makes of the client's request before the back-end sees
// it (its target, the hop-by-hop fields, the protocol it asks to switch to, X-Forwarded-For).
#pragma once

#include <string>
#include <string_view>

#include "http/header.hpp"
#include "http/request.hpp"
#include "url/url.hpp"

namespace frontd::upstream {

// Points the outbound request at the target: its scheme and host, the two paths joined (on
// their escaped forms when either side has one of its own) and the two raw queries joined by
// "&". The request's host value, and so the "Host" the back-end receives, stays.
void rewriteTarget(http::Request& outbound, const url::URL& target);

// Removes the fields that "Connection" names (each name trimmed of blanks, tabs, CR and LF) and
// the hop-by-hop fields (RFC 9110 section 7.6.1).
void stripHopHeaders(http::Header& header);

// The first "Upgrade" value when a "Connection" value holds the token "upgrade", else empty.
std::string upgradeProtocol(const http::Header& header);

// True when every byte of a protocol name is printable ASCII (0x20 to 0x7E).
bool isPrintableProtocol(std::string_view protocol);

// Appends the client's address (remoteAddr's host, without brackets) to "X-Forwarded-For",
// folding every value already there into one; leaves the header alone when remoteAddr is not
// host:port.
void appendForwardedFor(http::Header& header, std::string_view remoteAddr);

}  // namespace frontd::upstream
