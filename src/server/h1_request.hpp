// Turns an HTTP/1.x request head into the request record, with the Host rules of RFC 9112
// section 3.2 as this server applies them.
#pragma once

#include <optional>
#include <string_view>

#include "http/request.hpp"
#include "server/h1_reader.hpp"

namespace frontd::server {

// Why a request is refused before the handler sees it: the status, and a reason for the
// body "400 Bad Request: <reason>" (empty: the body is the status line's text alone).
struct Refusal {
  int status;
  std::string_view reason;
};

// Fills method, version, URL, host value, header table (without "Host") and declared length
// of out from head. The host value is the target's host when the target names one (absolute
// form, or the authority of CONNECT), else the single "Host" field, else empty. Refuses with
// 400 a missing "Host" in HTTP/1.1 (CONNECT excepted), a repeated "Host", a "Host" holding a
// byte outside RFC 3986's reg-name, IP-literal and port characters, and a target that does not
// parse; with 501 a body with transfer codings besides chunked.
std::optional<Refusal> buildRequest(const RequestHead& head, http::Request& out);

// The bytes a "Host" field may hold: ASCII letters, digits and ! $ % & ' ( ) * + , - . : ; =
// [ ] _ ~. An empty value passes.
bool validHostHeader(std::string_view value);

}  // namespace frontd::server
