#pragma once

#include <string_view>

namespace httpserver {

// A Host header value ("name", "name:port", "[v6]" or "[v6]:port") naming
// this machine's loopback interface: "localhost", 127.0.0.0/8 or [::1].
bool isLoopbackHost(std::string_view host);

// An Origin header value ("scheme://host[:port]") naming a page served by
// this machine: a loopback host, its host name (with or without ".local")
// or one of its interface addresses. The port does not matter and names
// are compared without case. "null" and anything malformed are foreign.
bool isOwnOrigin(std::string_view origin);

} // namespace httpserver
