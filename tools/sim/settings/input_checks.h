// Checks of the values a client sends. Each returns an empty string when the
// value is acceptable, else a short sentence that says what is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessadon::sim {

// Four decimal numbers 0-255 separated by dots, no leading zeros.
bool ParseIpv4(std::string_view text, std::uint32_t* address);

std::string CheckIpv4(std::string_view what, std::string_view text);
// A valid IPv4 address whose ones are contiguous from the top (at least one).
std::string CheckNetmask(std::string_view text);
std::string CheckInterfaceName(std::string_view text);
// RFC 1123: labels of 1-63 letters, digits and inner hyphens, 253 in all.
std::string CheckHostName(std::string_view text);
// An IPv4 address or a host name.
std::string CheckServerAddress(std::string_view text);
std::string CheckPort(std::int64_t port);
// One name inside a folder: not empty, at most 255 bytes, no '/', no NUL,
// not ".", no "..".
std::string CheckPlainFileName(std::string_view name);

}  // namespace tessadon::sim
