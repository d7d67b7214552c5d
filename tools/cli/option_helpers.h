// Building blocks of the typed commands: enumeration values by name, byte
// blocks from hex or a file, and byte fields written out to files.
#pragma once

#include <CLI/CLI.hpp>
#include <google/protobuf/message.h>

#include <map>
#include <string>
#include <string_view>

namespace tessadon::cli {

// An option whose value is a value of the schema's enumeration `enum_name`,
// given by name (any case) or by number; stored as its number.
CLI::Option* AddEnumOption(CLI::App* command, const std::string& flags, int* value,
                           std::string_view enum_name, const std::string& description);

// A byte block given as --data-hex HEX or --data-file FILE.
struct BytesSource {
  std::string hex;
  std::string file;
  // Registers the two options (exactly one of them is then required).
  void AddOptions(CLI::App* command, const std::string& what,
                  const std::string& file_flag = "--data-file");
  // The bytes. False with *error (and exit code *code) when the hex text is
  // invalid (2) or the file cannot be read (1).
  bool Resolve(std::string* bytes, std::string* error, int* code) const;
};

// Moves the bytes field `field` of the reply into `path` (durably, mode
// 0644) and replaces it in the reply with nothing. Returns an exit code.
int SaveBytesField(google::protobuf::Message* reply, const char* field, const std::string& path);

}  // namespace tessadon::cli
