/*
 * Translates status codes to names and back over one table, where a name's index is its code, so
 * both directions agree.
 */
#include "common/text/status_names.h"

#include <cctype>
#include <charconv>

namespace tessadon::tools {
namespace {

// In the order of gRPC's status codes.
constexpr const char* kNames[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};
constexpr int kCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);

// Raises the case of `text` alone, so `name` must already be in capitals.
bool SameName(std::string_view text, std::string_view name) {
  if (text.size() != name.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != name[i]) return false;
  return true;
}

}  // namespace

const char* StatusCodeName(int code) {
  return code >= 0 && code < kCount ? kNames[code] : "UNKNOWN_CODE";
}

std::optional<int> ParseStatusCode(std::string_view text) {
  int number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Text that is a whole number is decided here: "5" gives 5, "17" gives nullopt. "5x" stops early
  // and an overflowing number sets ec, so both go on to the names and match none.
  if (ec == std::errc() && end == text.data() + text.size())
    return number >= 0 && number < kCount ? std::optional<int>(number) : std::nullopt;
  for (int i = 0; i < kCount; ++i)
    if (SameName(text, kNames[i])) return i;
  return std::nullopt;
}

}  // namespace tessadon::tools
