#include "cli/app/option_helpers.h"

#include <google/protobuf/descriptor.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "cli/core/command_context.h"
#include "cli/core/exit_codes.h"
#include "cli/core/output.h"
#include "cli/core/progress_bar.h"
#include "cli/schema/schema.h"
#include "cli/app/value_words.h"
#include "common/fs/file_io.h"
#include "common/crypto/secret_input.h"
#include "common/crypto/sha256.h"
#include "common/text/suggest.h"
#include "common/text/words.h"

namespace tessadon::cli {

namespace gpb = google::protobuf;
using tools::Lower;
using tools::Quoted;

namespace {

bool ParseNumber(const std::string& text, double* value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno == 0;
}

}  // namespace

CLI::Validator FiniteNumber() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        if (!ParseNumber(text, &value) || !std::isfinite(value)) {
          return "expected a number such as 12 or 0.5, got " + Quoted(text);
        }
        return {};
      },
      "");
}

CLI::Validator PositiveSeconds(double high) {
  return CLI::Validator(
      [high](std::string& text) -> std::string {
        double value = 0;
        if (!ParseNumber(text, &value) || !(value > 0) || value > high) {
          char limit[32];
          std::snprintf(limit, sizeof limit, "%.0f", high);
          return "expected a number of seconds above 0 and at most " + std::string(limit) +
                 " (e.g. 10 or 0.5), got " + Quoted(text);
        }
        return {};
      },
      "");
}

CLI::Validator ByteSize(std::uint64_t low, std::uint64_t high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        // Examples the option accepts.
        std::vector<std::string> examples;
        for (const auto& [example, bytes] : {std::make_pair("4096", std::uint64_t{4096}),
                                             std::make_pair("512KiB", std::uint64_t{512} << 10),
                                             std::make_pair("64MiB", std::uint64_t{64} << 20)}) {
          if (bytes >= low && bytes <= high) examples.push_back(example);
        }
        const std::string expected = "expected a size from " +
                                     ByteSizeText(static_cast<double>(low)) + " to " +
                                     ByteSizeText(static_cast<double>(high)) +
                                     (examples.empty() ? "" : " such as " +
                                          tools::JoinAlternatives(examples)) +
                                     ", got " + Quoted(text);
        std::size_t digits = 0;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
          ++digits;
        }
        if (digits == 0 || digits > 15) return expected;
        std::string unit = Lower(text.substr(digits));
        while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
        static const std::map<std::string, std::uint64_t> kUnits = {
            {"", 1},           {"b", 1},
            {"k", 1000},       {"kb", 1000},       {"ki", 1024},    {"kib", 1024},
            {"m", 1000000},    {"mb", 1000000},    {"mi", 1 << 20}, {"mib", 1 << 20},
            {"g", 1000000000}, {"gb", 1000000000}, {"gi", 1 << 30}, {"gib", 1 << 30}};
        const auto found = kUnits.find(unit);
        if (found == kUnits.end()) return expected;
        const long double bytes =
            static_cast<long double>(std::stoull(text.substr(0, digits))) * found->second;
        if (bytes < low || bytes > high) return expected;
        text = std::to_string(static_cast<std::uint64_t>(bytes));
        return {};
      },
      "");
}

CLI::Validator MetadataHeader() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::string name, value, error;
        if (!ParseMetadataHeader(text, &name, &value, &error)) return error;
        tools::WipeSecret(&value);
        return {};
      },
      "");
}

CLI::Option* AcceptOneOf(CLI::Option* option, const std::vector<std::string>& words) {
  return TransformWithWords(option, OneOf(words), words);
}

CLI::Option* AddEnumOption(CLI::App* command, const Schema& schema, const std::string& flags,
                           int* value, std::string_view enum_name, const std::string& description) {
  const gpb::EnumDescriptor* type = schema.FindEnum(enum_name);
  if (type == nullptr) {
    std::cerr << "tessadon: internal error: no enumeration " << enum_name << '\n';
    std::abort();
  }
  std::vector<std::string> names;
  for (int i = 0; i < type->value_count(); ++i) names.push_back(type->value(i)->name());
  CLI::Validator by_name(
      [type, names](std::string& text) -> std::string {
        for (int i = 0; i < type->value_count(); ++i) {
          const gpb::EnumValueDescriptor* v = type->value(i);
          if (Lower(v->name()) == Lower(text) || std::to_string(v->number()) == text) {
            text = std::to_string(v->number());
            return {};
          }
        }
        return "unknown value " + Quoted(text) + tools::DidYouMean(tools::Suggest(text, names)) +
               "; one of " + tools::JoinAlternatives(names);
      },
      "");
  CLI::Option* option =
      command->add_option(flags, *value, description + " (" + tools::JoinAlternatives(names) + ")");
  return TransformWithWords(option, by_name, names)->type_name(type->name());
}

void BytesSource::AddOptions(CLI::App* command, const std::string& what,
                             const std::string& file_flag) {
  CLI::Option_group* group = command->add_option_group("data", what + ", one of");
  group->add_option("--data-hex", hex, what + " as hexadecimal text");
  group->add_option(file_flag, file, what + " from a file");
  group->require_option(1);
}

bool BytesSource::Resolve(std::string* bytes, std::string* error, int* code) const {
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

ReplyHook SaveBytesTo(const CommandRun& run, std::string path, const char* field_name) {
  const Output& out = run.out;
  if (!run.options.target_name.empty() && !path.empty()) {
    const std::size_t at = path.find(kTargetNamePlaceholder);
    if (at == std::string::npos) {
      return [&out](gpb::Message*, ReplyRows*) {
        return out.Fail(kExitUsage, std::string("with --targets, --out needs ") +
                                        kTargetNamePlaceholder +
                                        " in it, so that the targets' files do not overwrite "
                                        "one another");
      };
    }
    path.replace(at, std::string_view(kTargetNamePlaceholder).size(), run.options.target_name);
  }
  return [&out, path, field_name](gpb::Message* reply, ReplyRows* rows) {
    if (path.empty()) return kExitOk;
    const gpb::FieldDescriptor* field = reply->GetDescriptor()->FindFieldByName(field_name);
    const std::string bytes = reply->GetReflection()->GetString(*reply, field);
    std::string error;
    if (!tools::WriteFileDurably(path, bytes, 0644, &error)) {
      return out.Fail(kExitLocalError, "cannot write " + path + ": " + error);
    }
    reply->GetReflection()->ClearField(reply, field);
    rows->emplace_back(field_name, std::to_string(bytes.size()) + " bytes written to " + path);
    return kExitOk;
  };
}

}  // namespace tessadon::cli
