#include "common/options/command_line_errors.h"

#include <vector>

#include "common/text/suggest.h"
#include "common/text/words.h"

namespace tessadon::tools {

namespace {

// The subcommand being parsed when the error came: the last one parsed.
const CLI::App* FailingCommand(const CLI::App& app) {
  const CLI::App* current = &app;
  while (true) {
    const std::vector<const CLI::App*> parsed = current->get_subcommands(
        [](const CLI::App* sub) { return sub->parsed() && !sub->get_name().empty(); });
    if (parsed.empty()) return current;
    current = parsed.back();
  }
}

std::vector<std::string> CommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (!sub->get_name().empty()) names.push_back(sub->get_name());
  }
  return names;
}

// Every long and short flag of the command, with those of the tool (global
// options stand anywhere) and of the command's option groups.
void AddOptionNames(const CLI::App& app, std::vector<std::string>* names) {
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names->push_back("--" + name);
    for (const std::string& name : option->get_snames()) names->push_back("-" + name);
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name().empty()) AddOptionNames(*sub, names);
  }
}

std::vector<std::string> OptionNames(const CLI::App& app, const CLI::App& command) {
  std::vector<std::string> names;
  AddOptionNames(command, &names);
  if (&command != &app) AddOptionNames(app, &names);
  return names;
}

// "[--on,--off]" in a message as "--on or --off".
std::string GroupMembers(const std::string& text) {
  const std::size_t open = text.find('[');
  const std::size_t close = text.find(']', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return {};
  std::vector<std::string> members;
  std::string inside = text.substr(open + 1, close - open - 1);
  std::size_t start = 0;
  while (start <= inside.size()) {
    std::size_t comma = inside.find(',', start);
    if (comma == std::string::npos) comma = inside.size();
    if (comma > start) members.push_back(inside.substr(start, comma - start));
    start = comma + 1;
  }
  return JoinAlternatives(members);
}

// The first word of a CLI11 message up to ':' — the option or positional
// it is about.
std::string Subject(const std::string& text) {
  const std::size_t colon = text.find(':');
  return colon == std::string::npos ? std::string() : text.substr(0, colon);
}

std::string UnexpectedWords(const CLI::App& app, const CLI::App& command,
                            const std::vector<std::string>& words) {
  // Before any command, the first word that is not an option was meant as one.
  if (&command == &app && !words.empty() && words.front()[0] != '-') {
    return Quoted(words.front()) + " is not a command" +
           DidYouMean(Suggest(words.front(), CommandNames(app)));
  }
  for (const std::string& word : words) {
    if (word.size() > 1 && word[0] == '-') {
      std::string flag = word.substr(0, word.find('='));
      return "unknown option " + flag +
             DidYouMean(Suggest(flag, OptionNames(app, command)));
    }
  }
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + Quoted(word);
  return "unexpected argument" + std::string(words.size() > 1 ? "s " : " ") + joined;
}

// The first word left over that looks like an option, or "".
std::string UnknownOption(const CLI::App& app, const CLI::App& command) {
  for (const std::vector<std::string>& rest : {command.remaining(), app.remaining(true)}) {
    for (const std::string& word : rest) {
      if (word.size() > 1 && word[0] == '-' && word != "--") return word;
    }
  }
  return {};
}

std::string Explain(const CLI::App& app, const CLI::App& command, const CLI::ParseError& error) {
  const std::string text = error.what();
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    // A mistyped command comes first; then a mistyped option, which
    // leaves its option missing: the typo is the news.
    if (text.find("subcommand") != std::string::npos) {
      const std::vector<std::string> rest = app.remaining();
      if (!rest.empty()) return UnexpectedWords(app, app, rest);
      return "a command is needed";
    }
    const std::string unknown = UnknownOption(app, command);
    if (!unknown.empty()) return UnexpectedWords(app, command, {unknown});
    const std::string members = GroupMembers(text);
    if (!members.empty()) {
      return text.find(" were given") != std::string::npos ? "give only one of " + members
                                                           : "give one of " + members;
    }
    return text;  // "--ip is required"
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    std::vector<std::string> rest = command.remaining();
    if (rest.empty()) rest = app.remaining(true);
    return UnexpectedWords(app, command, rest);
  }
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    // The tool's own checks: "--timeout: expected ...".
    return text;
  }
  if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    const std::size_t equals = text.find(" = ");
    const std::size_t colon = text.find(": ");
    if (equals != std::string::npos && colon != std::string::npos && colon < equals) {
      return text.substr(colon + 2, equals - colon - 2) + ": " +
             Quoted(text.substr(equals + 3)) + " is not a valid value";
    }
    return "a value that is not valid";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    const std::string subject = Subject(text);
    if (text.find("At Most") != std::string::npos) return subject + " is given more than once";
    if (!subject.empty()) return subject + " needs a value";
    return "a value is missing";
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
    const std::size_t at = text.find(" excludes ");
    if (at != std::string::npos) {
      return text.substr(0, at) + " and " + text.substr(at + 10) + " cannot be given together";
    }
  }
  if (dynamic_cast<const CLI::RequiresError*>(&error) != nullptr) {
    const std::size_t at = text.find(" requires ");
    if (at != std::string::npos) return text.substr(0, at) + " needs " + text.substr(at + 10);
  }
  return "the command line is not valid";
}

// True when the message is about one of the tool's global options, which
// belong to no command even when given after one.
bool AboutGlobalOption(const CLI::App& app, const std::string& text) {
  const std::string subject = text.substr(0, text.find_first_of(": "));
  if (subject.rfind("--", 0) != 0) return false;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      if ("--" + name == subject) return true;
    }
  }
  return false;
}

}  // namespace

std::string ExplainParseError(const CLI::App& app, const CLI::ParseError& error,
                              const CLI::App* config_command) {
  const std::string see = "; see '" + app.get_name() + " ";
  // "INI was not able to parse serve.KEY": CLI11's words for a key of the
  // config file that no option takes.
  if (dynamic_cast<const CLI::ConfigError*>(&error) != nullptr) {
    const std::string text = error.what();
    const std::size_t dot = text.rfind('.');
    const std::size_t space = text.rfind(' ');
    const std::size_t from = dot != std::string::npos ? dot + 1 : space + 1;
    const std::string key = space == std::string::npos ? text : text.substr(from);
    std::vector<std::string> keys;
    for (const std::string& flag :
         OptionNames(app, config_command != nullptr ? *config_command : app)) {
      if (flag.rfind("--", 0) == 0) keys.push_back(flag.substr(2));
    }
    return "the config file has an unknown key " + Quoted(key) +
           DidYouMean(Suggest(key, keys)) + see + "--help'";
  }
  const CLI::App* command =
      AboutGlobalOption(app, error.what()) ? &app : FailingCommand(app);
  const bool top = command == &app;
  // "reports prune", as the user types it to reach the command.
  std::string name;
  for (const CLI::App* at = command; at != nullptr && at != &app; at = at->get_parent()) {
    name = at->get_name() + (name.empty() ? "" : " " + name);
  }
  return (top ? "" : name + ": ") + Explain(app, *command, error) + see +
         (top ? "" : name + " ") + "--help'";
}

}  // namespace tessadon::tools
