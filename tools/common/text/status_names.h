// The canonical names of gRPC's status codes, both ways, for logs, errors
// and flags of every tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessadon::tools {

// "OK" ... "UNAUTHENTICATED"; "UNKNOWN_CODE" outside 0 to 16.
const char* StatusCodeName(int code);

// A status code by its name (any case) or number, 0 to 16.
std::optional<int> ParseStatusCode(std::string_view text);

}  // namespace tessadon::tools
