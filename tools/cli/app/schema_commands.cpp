// list, describe, template and call: the schema-driven commands.
#include <iostream>
#include <iterator>
#include <memory>

#include "cli/app/commands.h"
#include "cli/device/connection.h"
#include "cli/device/reflection_client.h"
#include "cli/core/exit_codes.h"
#include "cli/schema/json_codec.h"
#include "cli/core/output.h"
#include "cli/schema/schema.h"
#include "cli/schema/schema_browser.h"
#include "cli/app/value_words.h"
#include "common/fs/file_io.h"
#include "common/crypto/secret_input.h"

namespace tessadon::cli {

namespace {

// -d JSON, -d @FILE, or -d @- and -d @ (standard input, as grpcurl has it).
int ReadRequestText(const Output& out, const std::string& data, std::string* json) {
  if (data.empty() || data[0] != '@') {
    *json = data;
    return kExitOk;
  }
  if (data == "@-" || data == "@") {
    json->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
      return out.Fail(kExitLocalError, "cannot read the request from standard input");
    }
    return kExitOk;
  }
  std::string error;
  if (!tools::ReadFile(data.substr(1), json, &error)) {
    return out.Fail(kExitLocalError, "cannot read the request: " + error);
  }
  return kExitOk;
}

// Prints JSON: one line with --json, indented for reading otherwise.
void PrintJson(const CommandRun& run, const nlohmann::ordered_json& json) {
  run.out.out() << json.dump(run.options.json ? -1 : 2) << '\n';
}

// Where list, describe and template read the schema: the one built in, a
// descriptor set file, or the device's server reflection.
struct SchemaSource {
  std::string protoset;
  bool reflect = false;

  void AddOptions(CLI::App* command) {
    const char* group = "Schema source (default: the one built in)";
    CLI::Option* file =
        command
            ->add_option("--protoset", protoset,
                         "a FileDescriptorSet file (protoc --descriptor_set_out "
                         "--include_imports; --include_source_info for its comments)")
            ->check(CLI::ExistingFile)
            ->group(group);
    command
        ->add_flag("--reflect", reflect,
                   "ask --target over server reflection (grpc.reflection.v1, else v1alpha)")
        ->excludes(file)
        ->group(group);
  }

  // The schema to read: run.schema, or *loaded. An exit code; the cause of
  // a failure has been printed.
  int Load(const CommandRun& run, std::unique_ptr<const Schema>* loaded) const {
    std::string error;
    if (!protoset.empty()) {
      *loaded = Schema::FromDescriptorSetFile(protoset, &error);
      return *loaded != nullptr ? kExitOk : run.out.Fail(kExitLocalError, "--protoset " + error);
    }
    if (!reflect) return kExitOk;
    DeviceSession session(run);
    if (const int opened = session.Open(); opened != kExitOk) return opened;
    google::protobuf::FileDescriptorSet set;
    const grpc::Status status = FetchServedSchema(session, &set);
    if (!status.ok()) return ExitForRpcError("server reflection", status, run);
    *loaded = Schema::FromDescriptorSet(set, &error);
    return *loaded != nullptr
               ? kExitOk
               : run.out.Fail(kExitLocalError, "the schema " + run.options.target +
                                                   " serves does not load: " + error);
  }
};

// Registers a browsing command: its run gets the schema of its source.
template <class Options, class Run>
void OnBrowse(CLI::App* command, CommandContext* context, std::shared_ptr<Options> options,
              Run run) {
  options->source.AddOptions(command);
  context->reach[command->get_name()] = Reach::kOneDevice;
  OnRun(
      command, context, options,
      [run](const CommandRun& command_run, const Options& o) {
        std::unique_ptr<const Schema> loaded;
        if (const int code = o.source.Load(command_run, &loaded); code != kExitOk) return code;
        if (loaded == nullptr) return run(command_run, o);
        return run(CommandRun{command_run.options, *loaded, command_run.out}, o);
      },
      CommandKind::kLocal);
}

struct ListOptions {
  std::string service;
  SchemaSource source;
};

void AddList(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "list", "Lists the methods with their messages (of one SERVICE when given)");
  auto o = std::make_shared<ListOptions>();
  OfferWords(command->add_option("SERVICE", o->service, "DeviceManagment or DeviceCommunication"),
             context->schema->Names(Schema::kService));
  OnBrowse(
      command, context, o,
      [](const CommandRun& run, const ListOptions& options) {
        std::string error;
        if (run.options.json) {
          nlohmann::ordered_json json;
          if (!MethodListJson(run.schema, options.service, &json, &error)) {
            return run.out.Fail(kExitUsage, error);
          }
          PrintJson(run, json);
        } else {
          std::string text;
          if (!MethodListText(run.schema, options.service, &text, &error)) {
            return run.out.Fail(kExitUsage, error);
          }
          run.out.out() << text;
        }
        return kExitOk;
      });
}

struct NameOptions {
  std::string name;
  SchemaSource source;
};

void AddDescribe(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "describe", "Describes a method, message, enumeration or service (all when no NAME)");
  auto o = std::make_shared<NameOptions>();
  OfferWords(command->add_option("NAME", o->name, "what to describe"),
             context->schema->Names(Schema::kAll));
  OnBrowse(
      command, context, o,
      [](const CommandRun& run, const NameOptions& options) {
        std::string error;
        if (run.options.json) {
          nlohmann::ordered_json json;
          if (!DescribeJson(run.schema, options.name, &json, &error)) {
            return run.out.Fail(kExitUsage, error);
          }
          PrintJson(run, json);
        } else {
          std::string text;
          if (!DescribeText(run.schema, options.name, &text, &error)) {
            return run.out.Fail(kExitUsage, error);
          }
          run.out.out() << text;
        }
        return kExitOk;
      });
}

void AddTemplate(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "template", "Prints a JSON skeleton of a message (or of a method's request)");
  auto o = std::make_shared<NameOptions>();
  OfferWords(command->add_option("MESSAGE", o->name, "a message or method name")->required(),
             context->schema->Names(Schema::kMessage | Schema::kMethod));
  OnBrowse(
      command, context, o,
      [](const CommandRun& run, const NameOptions& options) {
        nlohmann::ordered_json json;
        std::string error;
        if (!MessageTemplate(run.schema, options.name, &json, &error)) {
          return run.out.Fail(kExitUsage, error);
        }
        PrintJson(run, json);
        return kExitOk;
      });
}

struct CallOptions {
  std::string method;
  std::string data = "{}";
};

// A password written into -d on the command line is visible to every local
// user (ps, /proc) and stays in the shell's history.
void WarnOfPasswordOnCommandLine(const Output& out, const CallOptions& o,
                                 const google::protobuf::Message& request) {
  if (o.data.empty() || o.data[0] == '@') return;
  const auto* field = request.GetDescriptor()->FindFieldByName("password");
  if (field == nullptr || !request.GetReflection()->HasField(request, field)) return;
  out.PrintWarning(
      "the password is on the command line, where other users of this machine can "
      "read it; use --user NAME with --password-file FILE, or -d @FILE or -d @-");
}

int RunCall(const CommandRun& run, const CallOptions& o) {
  const Schema& schema = run.schema;
  const auto* method = schema.FindMethod(o.method);
  if (method == nullptr) return run.out.Fail(kExitUsage, schema.UnknownMethodText(o.method));
  std::string json;
  if (const int read = ReadRequestText(run.out, o.data, &json); read != kExitOk) return read;
  std::unique_ptr<google::protobuf::Message> request = schema.NewMessage(method->input_type());
  std::string error;
  const bool encoded = JsonToMessage(json, request.get(), &error);
  tools::WipeSecret(&json);
  if (!encoded) {
    WipeMessageStrings(request.get());
    return run.out.Fail(kExitUsage, o.method + ": request refused, nothing sent: " + error);
  }
  WarnOfPasswordOnCommandLine(run.out, o, *request);
  GlobalOptions options = run.options;
  options.json = true;
  const int code = CallAndPrint(CommandRun{options, run.schema, run.out}, method->name(), *request);
  WipeMessageStrings(request.get());
  return code;
}

void AddCall(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "call", "Calls any method with a request in JSON; prints the reply in JSON");
  auto o = std::make_shared<CallOptions>();
  OfferWords(
      command->add_option("METHOD", o->method, "the method (see 'tessadon list')")->required(),
      context->schema->Names(Schema::kMethod));
  command->add_option("-d,--data", o->data,
                      "the request: JSON text, @FILE, or @- (or @) for standard input")
      ->capture_default_str();
  OnRun(command, context, o, RunCall);
}

}  // namespace

void AddSchemaCommands(CLI::App* app, CommandContext* context) {
  AddList(app, context);
  AddDescribe(app, context);
  AddTemplate(app, context);
  AddCall(app, context);
}

}  // namespace tessadon::cli
