/*
 * Decides by form alone whether an address can be handed to gRPC, resolving nothing. A known
 * scheme ends the check at once; otherwise the text is split into host and port, by brackets or at
 * the last colon, and both halves then go through the same tests.
 */
#include "common/text/host_port.h"

#include <cctype>

namespace tessadon::tools {
namespace {

constexpr const char* kSchemes[] = {"unix:", "unix-abstract:", "dns:", "ipv4:", "ipv6:"};

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool CheckHostPort(std::string_view address, bool allow_port_zero, std::string* error) {
  const std::string quoted = "'" + std::string(address) + "'";
  for (const char* scheme : kSchemes) {
    // substr stops at the end of a short address, which then simply differs from the scheme.
    if (address.substr(0, std::char_traits<char>::length(scheme)) == scheme) return true;
  }
  if (address.empty()) {
    *error = "an empty address; expected HOST:PORT, e.g. 127.0.0.1:50051";
    return false;
  }
  std::string_view host;
  std::string_view port;
  if (address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) {
      *error = quoted + " lacks the ']' of its IPv6 address; expected [IPV6]:PORT, e.g. [::1]:50051";
      return false;
    }
    host = address.substr(1, close - 1);
    // For "[::1]" the ']' is the last character, so the size is tested before the next one is
    // read.
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      *error = quoted + " has no port; expected [IPV6]:PORT, e.g. [" + std::string(host) +
               "]:50051";
      return false;
    }
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      *error = quoted + " has no port; expected HOST:PORT, e.g. " + std::string(address) +
               ":50051";
      return false;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // "::1" splits into host ":" and port "1"; the colon left in the host gives it away.
    if (host.find(':') != std::string_view::npos) {
      *error = quoted + " looks like an IPv6 address without brackets; expected [IPV6]:PORT, "
               "e.g. [::1]:50051";
      return false;
    }
  }
  if (host.empty()) {
    *error = quoted + " has no host; expected HOST:PORT, e.g. 127.0.0.1" +
             std::string(address.front() == ':' ? address : ":" + std::string(port));
    return false;
  }
  const unsigned long lowest = allow_port_zero ? 0 : 1;
  // Digits and length come first, so stoul sees one to five digits and cannot throw; 99999 is then
  // refused by the range.
  if (!AllDigits(port) || port.size() > 5 || std::stoul(std::string(port)) < lowest ||
      std::stoul(std::string(port)) > 65535) {
    *error = quoted + ": the port must be a number from " + std::to_string(lowest) +
             " to 65535; expected HOST:PORT, e.g. " + std::string(host) + ":50051";
    return false;
  }
  return true;
}

}  // namespace tessadon::tools
