/*
 * Spells the far end of a connection as text that can be compared, whether it comes from gRPC's
 * peer string or from a socket. PeerEndpoint and SocketEndpoint must agree character for
 * character, since an endpoint stored in one spelling is of use only if the other gives the same
 * text. PeerAddress cuts the port as well, so a client that reconnects from a new port keeps the
 * same text.
 */
#include "sim/sessions/caller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

namespace tessadon::sim {
namespace {

// gRPC writes IPv6 hosts URI-escaped ("ipv6:%5B::1%5D:5000").
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' counts as an escape when two hex digits follow, so "%5B" becomes '['; otherwise it is
    // copied as it stands. Decoded text is not scanned again: "%255B" gives "%5B".
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::string PeerAddress(const std::string& peer) {
  if (!StartsWith(peer, "ipv4:") && !StartsWith(peer, "ipv6:")) {
    // A unix socket ("unix:", "unix:/path") or a kind gRPC may add later:
    // all of its callers count as one.
    return StartsWith(peer, "unix:") ? "unix:" : peer;
  }
  std::string address = Unescape(peer);
  const std::size_t colon = address.rfind(':');
  const std::size_t scheme_end = address.find(':');
  // With one colon in all there is no port. "ipv6:[::1]" gets past this test but stops in the loop
  // below, as the ']' after its last colon is no digit; "ipv6:[::1]:5000" is cut to "ipv6:[::1]".
  if (colon == scheme_end || colon + 1 == address.size()) return address;
  for (std::size_t i = colon + 1; i < address.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(address[i]))) return address;
  }
  // An IPv6 host without brackets has no port to strip.
  if (StartsWith(address, "ipv6:") && address.find(']') == std::string::npos) return address;
  return address.substr(0, colon);
}

std::string PeerEndpoint(const std::string& peer) {
  if (StartsWith(peer, "unix:")) return "unix:";
  std::string endpoint = Unescape(peer);
  if (!StartsWith(endpoint, "ipv6:")) return endpoint;
  // inet_ntop() in SocketEndpoint writes no zone, so it goes here too, from the '%' up to but not
  // including the ']': "ipv6:[fe80::1%eth0]:5000" becomes "ipv6:[fe80::1]:5000".
  const std::size_t zone = endpoint.find('%');
  const std::size_t bracket = endpoint.find(']');
  if (zone != std::string::npos && bracket != std::string::npos && zone < bracket)
    endpoint.erase(zone, bracket - zone);
  return endpoint;
}

std::string SocketEndpoint(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    if (::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host) == nullptr) return "";
    return std::string("ipv4:") + host + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    // gRPC names an IPv4 client of a dual-stack listener by its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      in_addr v4{};
      // The last four of the 16 bytes hold the IPv4 address, already in network order as
      // inet_ntop() expects.
      std::memcpy(&v4, &v6->sin6_addr.s6_addr[12], sizeof v4);
      if (::inet_ntop(AF_INET, &v4, host, sizeof host) == nullptr) return "";
      return std::string("ipv4:") + host + ":" + std::to_string(ntohs(v6->sin6_port));
    }
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host) == nullptr) return "";
    return std::string("ipv6:[") + host + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return address.ss_family == AF_UNIX ? "unix:" : "";
}

}  // namespace tessadon::sim
