// Access checks run before a request is forwarded: the reserved host keys and basic credentials.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "config.hpp"
#include "http/header.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"

namespace frontd::handler {

// Aborts the request (throws http::TextAbort) when its key is one of the reserved names: "_"
// gives "not impl: list", "home" gives "not impl: home", compared byte for byte. Otherwise
// returns, having written nothing.
void handleAdmin(std::string_view key);

struct BasicCredentials {
  std::string username;
  std::string password;
};

// The basic credentials of a request (RFC 7617) from the first "Authorization" value: the
// scheme word "Basic" in any letter case and one blank, then standard Base64 with its padding,
// line breaks in it skipped and nothing else trimmed, split at the first ":". Empty user name
// and password when there is no such header or it cannot be read.
BasicCredentials basicCredentials(const http::Header& header);

// True when endpoint (the request's own) asks for no credentials or the request's
// "user:password" equals its BasicAuth, compared in constant time. Otherwise writes the 401
// refusal with the challenge "WWW-Authenticate: Basic" and answers false: the request is done.
asio::awaitable<bool> basicAuth(http::ReplyWriter& reply, const http::Request& request,
                                const Endpoint& endpoint);

}  // namespace frontd::handler
