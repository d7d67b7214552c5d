// Checks of command-line values whose messages are in the tool's words:
// CLI11's own checks answer "Value abc not in range 1 to 64" for a word
// that is no number at all, and name their type names and sets.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tessadon::tools {

// A whole number (decimal) from `low` to `high`. The help shows the range
// unless it only restates a signed type's own.
CLI::Validator WholeNumber(std::int64_t low, std::int64_t high);

// One of `words`, any case; the value becomes the word as listed (so it is
// given with ->transform, not ->check, which keeps the text as typed).
CLI::Validator OneOf(std::vector<std::string> words);

// The path of a file that exists and is not a folder.
CLI::Validator ExistingFile();

}  // namespace tessadon::tools
