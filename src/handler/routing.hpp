// Host routing: the host value of a request to the endpoint that answers it.
#pragma once

#include <string>

#include "config.hpp"
#include "http/request.hpp"

namespace frontd::handler {

// The request's host value up to, not including, its first "."; the whole host value when it
// holds none. Empty for an empty host value or one that begins with ".".
std::string key(const http::Request& request);

// The endpoint configured for the request's host value: Domains[domain][key], where domain is
// the host value from its first "." on (port, repeated and trailing dots kept). Nothing is
// normalised: both tables compare byte for byte. Null when either lookup misses; else points
// into config. Reads config only, so any number of tasks may call it at once.
const Endpoint* endpoint(const Config& config, const http::Request& request);

}  // namespace frontd::handler
