/*
 * Builds CLI11 validators that return an empty string for an accepted value and a full message for
 * a refused one. The number and word checks capture their bounds or list by value, so they stay
 * usable after the caller's arguments are gone. Numbers pass a strict parse before they are
 * compared with the bounds.
 */
#include "common/options/value_checks.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/text/suggest.h"
#include "common/text/words.h"

namespace tessadon::tools {

namespace {

bool ParseWhole(const std::string& text, long long* value) {
  if (text.empty()) return false;
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // Twenty characters fit the longest 64-bit value, -9223372036854775808; longer text is refused
  // even when the excess is leading zeros.
  if (i == text.size() || text.size() > 20) return false;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return false;
  }
  // strtoll reports overflow through errno, so it is cleared first: 99999999999999999999 passes
  // the length and digit checks but fails here.
  errno = 0;
  *value = std::strtoll(text.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace

CLI::Validator WholeNumber(std::int64_t low, std::int64_t high) {
  const std::string range = std::to_string(low) + " to " + std::to_string(high);
  return CLI::Validator(
      [low, high, range](std::string& text) -> std::string {
        long long value = 0;
        if (!ParseWhole(text, &value) || value < low || value > high) {
          return "expected a whole number from " + range + ", got " + Quoted(text);
        }
        return {};
      },
      low <= INT32_MIN ? "" : "[" + std::to_string(low) + " - " + std::to_string(high) + "]");
}

CLI::Validator OneOf(std::vector<std::string> words) {
  return CLI::Validator(
      [words](std::string& text) -> std::string {
        for (const std::string& word : words) {
          if (Lower(word) == Lower(text)) {
            text = word;
            return {};
          }
        }
        return "unknown value " + Quoted(text) + DidYouMean(Suggest(text, words)) + "; one of " +
               JoinAlternatives(words);
      },
      "");
}

CLI::Validator ExistingFile() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::error_code error;
        // The error_code overload does not throw on a missing path, which then reaches the
        // exists() test.
        const std::filesystem::file_status status = std::filesystem::status(text, error);
        if (std::filesystem::is_directory(status)) return Quoted(text) + " is a folder, not a file";
        if (!std::filesystem::exists(status)) return "no file at " + Quoted(text);
        return {};
      },
      "FILE");
}

}  // namespace tessadon::tools
