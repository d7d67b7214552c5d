/*
 * Helps commands turn option text into schema values and bytes, and reply bytes into files.
 * Options are bound to the caller's variables while a command is being set up and are filled in
 * during parsing, so those variables must stay in place until the command has run. Resolve is then
 * called for the bytes, and SaveBytesField once a reply is there.
 */
#include "cli/option_helpers.h"

#include <google/protobuf/descriptor.h>

#include <cstdlib>
#include <iostream>

#include "cli/command_context.h"
#include "cli/exit_codes.h"
#include "cli/schema.h"
#include "common/file_io.h"
#include "common/sha256.h"

namespace tessadon::cli {

namespace gpb = google::protobuf;

CLI::Option* AddEnumOption(CLI::App* command, const std::string& flags, int* value,
                           std::string_view enum_name, const std::string& description) {
  const gpb::EnumDescriptor* type = Schema::Get().FindEnum(enum_name);
  if (type == nullptr) {
    std::cerr << "tessadon: internal error: no enumeration " << enum_name << '\n';
    // The name comes from the calling code, not from the user, so a miss is a programming error
    // and stops the tool at setup.
    std::abort();
  }
  std::map<std::string, int> values;
  std::string names;
  for (int i = 0; i < type->value_count(); ++i) {
    values.emplace(type->value(i)->name(), type->value(i)->number());
    names += (names.empty() ? "" : ", ") + type->value(i)->name();
  }
  return command->add_option(flags, *value, description + " (" + names + ")")
      ->transform(CLI::CheckedTransformer(values, CLI::ignore_case).description(""))
      ->type_name(type->name());
}

void BytesSource::AddOptions(CLI::App* command, const std::string& what,
                             const std::string& file_flag) {
  CLI::Option_group* group = command->add_option_group("data", what + ", one of");
  group->add_option("--data-hex", hex, what + " as hexadecimal text");
  group->add_option(file_flag, file, what + " from a file");
  group->require_option(1);
}

bool BytesSource::Resolve(std::string* bytes, std::string* error, int* code) const {
  // The option group lets only one source through, so a file name that is set decides the case.
  if (!file.empty()) {
    if (!tools::ReadFile(file, bytes, error)) {
      *error = "cannot read " + file + ": " + *error;
      *code = kExitLocalError;
      return false;
    }
    return true;
  }
  if (!tools::FromHex(hex, bytes)) {
    *error = "--data-hex: not hexadecimal text of whole bytes: '" + hex + "'";
    *code = kExitUsage;
    return false;
  }
  return true;
}

int SaveBytesField(gpb::Message* reply, const char* field_name, const std::string& path) {
  // The name must be that of a singular string or bytes field of this message, since the lookup
  // result is used unchecked.
  const gpb::FieldDescriptor* field = reply->GetDescriptor()->FindFieldByName(field_name);
  const std::string bytes = reply->GetReflection()->GetString(*reply, field);
  std::string error;
  if (!tools::WriteFileDurably(path, bytes, 0644, &error)) {
    PrintError("cannot write " + path + ": " + error);
    return kExitLocalError;
  }
  // Cleared only after the write succeeded, so on failure the reply still holds its bytes.
  reply->GetReflection()->ClearField(reply, field);
  std::cerr << "tessadon: wrote " << bytes.size() << " bytes to " << path << '\n';
  return kExitOk;
}

}  // namespace tessadon::cli
