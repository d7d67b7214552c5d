#include "cli/app/value_words.h"

#include <map>

namespace tessadon::cli {

namespace {

std::map<const CLI::Option*, std::vector<std::string>>& Registry() {
  static std::map<const CLI::Option*, std::vector<std::string>> words;
  return words;
}

}  // namespace

void SetValueWords(const CLI::Option* option, std::vector<std::string> words) {
  Registry()[option] = std::move(words);
}

const std::vector<std::string>* ValueWords(const CLI::Option* option) {
  const auto found = Registry().find(option);
  return found == Registry().end() ? nullptr : &found->second;
}

}  // namespace tessadon::cli
