// Checks of the addresses the tools dial or serve on, before gRPC sees them:
// gRPC takes "127.0.0.1" as port 0 and "::1" as a host named ":" on port 1.
#pragma once

#include <string>
#include <string_view>

namespace tessadon::tools {

// True for HOST:PORT, [IPV6]:PORT (port 1..65535, or 0 when `allow_port_zero`)
// and for gRPC's own target forms with a scheme (unix:PATH, dns:///HOST:PORT,
// ipv4:, ipv6:, unix-abstract:), which are passed on as they are. Otherwise
// false with *error saying what is wrong and what form is expected.
bool CheckHostPort(std::string_view address, bool allow_port_zero, std::string* error);

}  // namespace tessadon::tools
