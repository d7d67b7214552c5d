// __complete: machine-readable lists of the command line's words, read by
// the bash completion (tools/cli/completion/tessadon) so that it never goes
// stale. Hidden from --help; the queries come after "--":
//
//   tessadon __complete -- commands [COMMAND]  the subcommands (of COMMAND)
//   tessadon __complete -- options [COMMAND]   "FLAG<TAB>value" or "FLAG<TAB>flag",
//                                              the command's own, its parents', then
//                                              the global ones it takes
//   tessadon __complete -- values COMMAND FLAG the words FLAG's value may be
//   tessadon __complete -- args COMMAND        the words of its first argument
//
// COMMAND may be "" for the global level, or a nested one: "reports prune". values and args print nothing
// (exit 0) for free text or a file name, and exit 2 when there is no such
// command, option or argument.
#include <memory>
#include <ostream>
#include <set>
#include <vector>

#include "cli/app/commands.h"
#include "cli/core/exit_codes.h"
#include "cli/core/output.h"
#include "cli/app/value_words.h"

namespace tessadon::cli {

namespace {

constexpr char kName[] = "__complete";

// The command's options, those of its option groups included.
void CollectOptions(CLI::App* command, std::vector<CLI::Option*>* options) {
  for (CLI::Option* option : command->get_options({})) options->push_back(option);
  for (CLI::App* group :
       command->get_subcommands([](const CLI::App* sub) { return sub->get_name().empty(); })) {
    CollectOptions(group, options);
  }
}

std::vector<CLI::App*> Commands(CLI::App& parent) {
  return parent.get_subcommands([](const CLI::App* sub) {
    return !sub->get_name().empty() && sub->get_name() != kName;
  });
}

// The command that `path` ("reports prune") names, the root for ""; null
// when none.
CLI::App* FindCommand(CLI::App& root, const std::string& path) {
  CLI::App* at = &root;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find(' ', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    CLI::App* next = nullptr;
    for (CLI::App* command : Commands(*at)) {
      if (command->get_name() == name) next = command;
    }
    if (next == nullptr) return nullptr;
    at = next;
  }
  return at;
}

// Whether a command of that reach takes the global option.
bool Takes(Reach reach, const CLI::Option& option) {
  const std::string& group = option.get_group();
  if (group == kFleetGroup) return reach == Reach::kDevices;
  if (group == kCallGroup) return reach != Reach::kNothing;
  return true;
}

Reach ReachOf(const CommandContext& context, const std::string& path) {
  const auto found = context.reach.find(path.substr(0, path.find(' ')));
  return found == context.reach.end() ? Reach::kDevices : found->second;
}

std::vector<std::string> FlagNames(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const std::string& name : option.get_lnames()) names.push_back("--" + name);
  for (const std::string& name : option.get_snames()) names.push_back("-" + name);
  return names;
}

void PrintWords(std::ostream& out, CLI::Option* option) {
  for (const std::string& word : ValueWords(option)) out << word << '\n';
}

int Answer(CLI::App& root, const CommandContext& context, const std::vector<std::string>& query,
           const Output& output) {
  std::ostream& out = output.out();
  const std::string what = query.empty() ? "" : query[0];
  const std::size_t argc = query.size();
  CLI::App* command = argc >= 2 ? FindCommand(root, query[1]) : &root;
  if (command == nullptr) {
    return output.Fail(kExitUsage, "__complete: no command '" + query[1] + "'");
  }
  if (what == "commands" && argc <= 2) {
    for (const CLI::App* sub : Commands(*command)) out << sub->get_name() << '\n';
    return kExitOk;
  }
  std::vector<CLI::Option*> options;
  for (CLI::App* at = command; at != nullptr && at != &root; at = at->get_parent()) {
    CollectOptions(at, &options);
  }
  if (command != &root) {
    std::vector<CLI::Option*> global;
    CollectOptions(&root, &global);
    const Reach reach = ReachOf(context, query[1]);
    for (CLI::Option* option : global) {
      if (Takes(reach, *option)) options.push_back(option);
    }
  } else {
    CollectOptions(&root, &options);
  }
  if (what == "options" && argc <= 2) {
    std::set<std::string> seen;  // --help is the command's and the root's
    for (const CLI::Option* option : options) {
      const char* kind = option->get_expected_max() > 0 ? "value" : "flag";
      for (const std::string& name : FlagNames(*option)) {
        if (seen.insert(name).second) out << name << '\t' << kind << '\n';
      }
    }
    return kExitOk;
  }
  if (what == "values" && argc == 3) {
    for (CLI::Option* option : options) {
      if (option->check_name(query[2]) && option->nonpositional()) {
        PrintWords(out, option);
        return kExitOk;
      }
    }
    return output.Fail(kExitUsage, "__complete: no option '" + query[2] + "'");
  }
  if (what == "args" && argc == 2) {
    for (CLI::Option* option : options) {
      if (option->get_positional()) {
        PrintWords(out, option);
        return kExitOk;
      }
    }
    return output.Fail(kExitUsage, "__complete: '" + query[1] + "' takes no argument");
  }
  return output.Fail(kExitUsage,
                     "__complete: unknown query; one of: commands [COMMAND], options [COMMAND], "
                     "values COMMAND FLAG, args COMMAND");
}

}  // namespace

void AddCompletionCommand(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(kName, "Lists words for the shell completion");
  command->group("");
  auto query = std::make_shared<std::vector<std::string>>();
  command->add_option("QUERY", *query, "the query");
  command->callback([app, context, query] {
    context->local_command = true;
    context->action = [app, context, query](const CommandRun& run) {
      return Answer(*app, *context, *query, run.out);
    };
  });
}

}  // namespace tessadon::cli
