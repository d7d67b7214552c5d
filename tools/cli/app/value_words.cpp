#include "cli/app/value_words.h"

#include <sstream>

namespace tessadon::cli {

namespace {

// A check's name is never shown (its description is, in the help); this
// one's is the prefix and the words, a line each.
constexpr char kWordsPrefix[] = "value words\n";

std::string WordsName(const std::vector<std::string>& words) {
  std::string name = kWordsPrefix;
  for (const std::string& word : words) name += word + '\n';
  return name;
}

}  // namespace

CLI::Option* TransformWithWords(CLI::Option* option, CLI::Validator check,
                                const std::vector<std::string>& words) {
  return option->transform(std::move(check), WordsName(words));
}

CLI::Option* OfferWords(CLI::Option* option, const std::vector<std::string>& words) {
  CLI::Validator any_text([](std::string&) { return std::string(); }, "");
  return option->check(std::move(any_text), WordsName(words));
}

std::vector<std::string> ValueWords(CLI::Option* option) {
  const std::string prefix = kWordsPrefix;
  for (int i = 0;; ++i) {
    const CLI::Validator* check = nullptr;
    try {
      check = option->get_validator(i);
    } catch (const CLI::OptionNotFound&) {
      return {};  // past the last check
    }
    const std::string& name = check->get_name();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::vector<std::string> words;
    std::istringstream lines(name.substr(prefix.size()));
    for (std::string word; std::getline(lines, word);) words.push_back(word);
    return words;
  }
}

}  // namespace tessadon::cli
