#include "sim/sessions/caller.h"

#include <cctype>

namespace tessadon::sim {
namespace {

// gRPC writes IPv6 hosts URI-escaped ("ipv6:%5B::1%5D:5000").
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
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
  if (colon == scheme_end || colon + 1 == address.size()) return address;
  for (std::size_t i = colon + 1; i < address.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(address[i]))) return address;
  }
  // An IPv6 host without brackets has no port to strip.
  if (StartsWith(address, "ipv6:") && address.find(']') == std::string::npos) return address;
  return address.substr(0, colon);
}

}  // namespace tessadon::sim
