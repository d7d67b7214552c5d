// The words an option's value may be, kept beside the command line so that
// the shell completion lists exactly what the checks accept.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace tessadon::cli {

void SetValueWords(const CLI::Option* option, std::vector<std::string> words);
// The words set for `option`; null when it takes free text or a file name.
const std::vector<std::string>* ValueWords(const CLI::Option* option);

}  // namespace tessadon::cli
