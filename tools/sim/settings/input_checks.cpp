/*
 * Tests text and numbers by syntax alone, with no lookup of hosts, interfaces or files. ParseIpv4
 * does the work for the address, netmask and server checks, and CheckServerAddress falls back on
 * CheckHostName. Messages that repeat the client's text pass it through Quoted, which bounds its
 * length and replaces unprintable bytes, and the first rule broken ends a check.
 */
#include "sim/settings/input_checks.h"

#include <algorithm>
#include <cctype>

namespace tessadon::sim {
namespace {

std::string Quoted(std::string_view text) {
  // Keep messages short and printable whatever the client sent.
  std::string out = "\"";
  for (char c : text.substr(0, 64)) {
    unsigned char u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7f) ? c : '?';
  }
  if (text.size() > 64) out += "...";
  return out + "\"";
}

// isalnum() is undefined for negative values other than EOF, which a plain char above 0x7f may be,
// hence the cast.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool ParseIpv4(std::string_view text, std::uint32_t* address) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    unsigned part = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      part = part * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    // "0" passes and "01" does not. Of "1234" three digits are read, and the '4' then fails the
    // test for a dot or for the end of the text.
    if (digits == 0 || part > 255 || (digits > 1 && text[start] == '0')) return false;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  if (address != nullptr) *address = value;
  return true;
}

std::string CheckIpv4(std::string_view what, std::string_view text) {
  if (ParseIpv4(text, nullptr)) return "";
  return std::string(what) + " " + Quoted(text) + " is not an IPv4 address in dotted-quad form";
}

std::string CheckNetmask(std::string_view text) {
  std::uint32_t mask = 0;
  if (!ParseIpv4(text, &mask))
    return "netmask " + Quoted(text) + " is not an IPv4 address in dotted-quad form";
  std::uint32_t inverted = ~mask;
  // Contiguous ones from the top means the inverted mask is 2^k - 1.
  if (mask == 0 || (inverted & (inverted + 1)) != 0)
    return "netmask " + Quoted(text) + " is not a contiguous mask";
  return "";
}

std::string CheckInterfaceName(std::string_view text) {
  if (text.empty() || text.size() > 15)
    return "interface name " + Quoted(text) + " must have 1 to 15 characters";
  for (char c : text) {
    if (!(IsAlnum(c) || c == '_' || c == '-' || c == '.' || c == ':'))
      return "interface name " + Quoted(text) + " holds a character other than letters, "
             "digits, '_', '-', '.' and ':'";
  }
  return "";
}

std::string CheckHostName(std::string_view text) {
  if (text.empty() || text.size() > 253)
    return "host name " + Quoted(text) + " must have 1 to 253 characters";
  std::size_t start = 0;
  // Using <= gives a trailing dot one more turn: after "host." start equals the size, the label is
  // empty and the name is refused.
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view label = text.substr(start, end - start);
    if (label.empty() || label.size() > 63)
      return "host name " + Quoted(text) + " has a label that is empty or longer than 63";
    if (label.front() == '-' || label.back() == '-')
      return "host name " + Quoted(text) + " has a label that begins or ends with '-'";
    if (!std::all_of(label.begin(), label.end(), [](char c) { return IsAlnum(c) || c == '-'; }))
      return "host name " + Quoted(text) + " holds a character other than letters, digits, "
             "'-' and '.'";
    start = end + 1;
  }
  return "";
}

std::string CheckServerAddress(std::string_view text) {
  if (ParseIpv4(text, nullptr)) return "";
  // All-digit dotted text that failed as IPv4 is a mistyped address, not a name.
  bool numeric = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.';
  });
  if (!numeric && CheckHostName(text).empty()) return "";
  return "server address " + Quoted(text) + " is neither an IPv4 address nor a host name";
}

std::string CheckPort(std::int64_t port) {
  if (port >= 1 && port <= 65535) return "";
  return "port " + std::to_string(port) + " is outside 1 to 65535";
}

std::string CheckPlainFileName(std::string_view name) {
  if (name.empty()) return "file name is empty";
  if (name.size() > 255) return "file name is longer than 255 bytes";
  if (name.find('\0') != std::string_view::npos) return "file name holds a NUL byte";
  if (name.find('/') != std::string_view::npos)
    return "file name " + Quoted(name) + " holds a '/'";
  if (name == ".") return "file name \".\" names a folder";
  // This refuses "a..b" as well as the parent folder; a single dot inside a longer name passes.
  if (name.find("..") != std::string_view::npos)
    return "file name " + Quoted(name) + " holds \"..\"";
  return "";
}

}  // namespace tessadon::sim
