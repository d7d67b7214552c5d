// The words an option's value may be travel with the option itself, as the
// name of the check that accepts them, so that the shell completion lists
// exactly what the checks accept.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace tessadon::cli {

// `option` takes its value through `check`, which accepts `words`.
CLI::Option* TransformWithWords(CLI::Option* option, CLI::Validator check,
                                const std::vector<std::string>& words);
// `option` takes any text (a name the command looks up itself); the
// completion offers `words`.
CLI::Option* OfferWords(CLI::Option* option, const std::vector<std::string>& words);

// The words of `option`; none when it takes free text or a file name.
std::vector<std::string> ValueWords(CLI::Option* option);

}  // namespace tessadon::cli
