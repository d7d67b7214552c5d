// list, describe, template and call: the schema-driven commands.
#include <iostream>
#include <iterator>
#include <memory>

#include "cli/commands.h"
#include "cli/connection.h"
#include "cli/exit_codes.h"
#include "cli/json_codec.h"
#include "cli/schema_browser.h"
#include "common/file_io.h"

namespace tessadon::cli {

namespace {

// -d JSON, -d @FILE or -d @- (standard input).
bool ReadRequestText(const std::string& data, std::string* json, int* code) {
  // Text without a leading '@', the empty string included, is passed on as it stands; whether it
  // is valid JSON is decided later, in JsonToRequestBytes.
  if (data.empty() || data[0] != '@') {
    *json = data;
    return true;
  }
  // Must be tested before the file case, or "@-" would be read as a file named "-". Such a file
  // can still be given as "@./-".
  if (data == "@-") {
    // Stream buffer iterators copy every byte up to the end of input, white space included.
    json->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
      PrintError("cannot read the request from standard input");
      *code = kExitLocalError;
      return false;
    }
    return true;
  }
  std::string error;
  if (!tools::ReadFile(data.substr(1), json, &error)) {
    PrintError("cannot read the request: " + error);
    *code = kExitLocalError;
    return false;
  }
  return true;
}

void AddList(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("list", "Lists the methods with their messages");
  // The parse callback only stores the work; the JSON option is read when the action itself runs.
  command->callback([context] {
    context->action = [context] {
      if (context->options.json) {
        std::cout << MethodListJson().dump(2) << '\n';
      } else {
        std::cout << MethodListText();
      }
      return kExitOk;
    };
  });
}

void AddDescribe(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "describe", "Describes a method, message, enumeration or service (all when no NAME)");
  // The option writes into this string after the function has returned, so it lives on the heap.
  // The callback and the action each hold a copy of the pointer, which keeps it alive for both.
  auto name = std::make_shared<std::string>();
  command->add_option("NAME", *name, "what to describe");
  command->callback([=] {
    // Captures by value: the shared pointer is copied, so the name outlives this scope.
    context->action = [=] {
      std::string error;
      if (context->options.json) {
        nlohmann::ordered_json json;
        if (!DescribeJson(*name, &json, &error)) {
          PrintError(error);
          return kExitUsage;
        }
        std::cout << json.dump(2) << '\n';
      } else {
        std::string text;
        if (!DescribeText(*name, &text, &error)) {
          PrintError(error);
          return kExitUsage;
        }
        std::cout << text;
      }
      return kExitOk;
    };
  });
}

void AddTemplate(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "template", "Prints a JSON skeleton of a message (or of a method's request)");
  auto name = std::make_shared<std::string>();
  // Required, unlike the NAME of "describe": there is no skeleton of a whole schema.
  command->add_option("MESSAGE", *name, "a message or method name")->required();
  command->callback([=] {
    context->action = [=] {
      nlohmann::ordered_json json;
      std::string error;
      if (!MessageTemplate(*name, &json, &error)) {
        PrintError(error);
        return kExitUsage;
      }
      std::cout << json.dump(2) << '\n';
      return kExitOk;
    };
  });
}

void AddCall(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "call", "Calls any method with a request in JSON; prints the reply in JSON");
  auto method = std::make_shared<std::string>();
  // Without -d the request is an empty JSON object, that is, one with no fields set.
  auto data = std::make_shared<std::string>("{}");
  command->add_option("METHOD", *method, "the method (see 'tessadon list')")->required();
  command->add_option("-d,--data", *data, "the request: JSON text, @FILE or @- for stdin")
      ->capture_default_str();
  command->callback([=] {
    context->action = [=] {
      std::string json;
      int code = kExitOk;
      if (!ReadRequestText(*data, &json, &code)) return code;
      std::string request;
      std::string error;
      // The JSON is converted before the device call, so a request that doesn't fit the method
      // ends here as a usage error.
      if (!JsonToRequestBytes(*method, json, &request, &error)) {
        PrintError(*method + ": request refused, nothing sent: " + error);
        return kExitUsage;
      }
      // Works on a copy, so forcing JSON output for this call doesn't change the options shared
      // through the context.
      GlobalOptions options = context->options;
      options.json = true;
      return RunDeviceCall(options, *method, request);
    };
  });
}

}  // namespace

// The callbacks keep the raw context pointer, so the context must outlive both the parsing and the
// action.
void AddSchemaCommands(CLI::App* app, CommandContext* context) {
  AddList(app, context);
  AddDescribe(app, context);
  AddTemplate(app, context);
  AddCall(app, context);
}

}  // namespace tessadon::cli
