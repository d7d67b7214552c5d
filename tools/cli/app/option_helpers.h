// Building blocks of the typed commands: values checked with messages in the
// tool's words (CLI11's own checks name their internals), enumeration
// values by name, byte blocks from hex or a file, and byte fields written
// out to files.
#pragma once

#include <CLI/CLI.hpp>
#include <google/protobuf/message.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/device/connection.h"
#include "cli/schema/schema.h"
#include "common/options/value_checks.h"

namespace tessadon::cli {

using tools::OneOf;
using tools::WholeNumber;
// A finite number (float or double).
CLI::Validator FiniteNumber();
// Seconds: a number above 0 and at most `high`.
CLI::Validator PositiveSeconds(double high);
// A size such as 4096, 512KiB, 64MiB, 1GB from `low` to `high` bytes; the
// value becomes the number of bytes.
CLI::Validator ByteSize(std::uint64_t low, std::uint64_t high);
// A header of -H, as ParseMetadataHeader takes it.
CLI::Validator MetadataHeader();
// `option` takes one of `words` (OneOf), and the completion offers them.
CLI::Option* AcceptOneOf(CLI::Option* option, const std::vector<std::string>& words);

// An option whose value is a value of the schema's enumeration `enum_name`,
// given by name (any case) or by number; stored as its number.
CLI::Option* AddEnumOption(CLI::App* command, const Schema& schema, const std::string& flags,
                           int* value, std::string_view enum_name, const std::string& description);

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

// In a fleet run, --out names one file per target: this part of it becomes
// the target's name.
inline constexpr const char* kTargetNamePlaceholder = "{name}";

// A hook that, when `path` is not empty, moves the bytes field `field` of
// the reply into the file (durably, mode 0644), leaves it out of the output
// and adds a row saying where the bytes went.
ReplyHook SaveBytesTo(const CommandRun& run, std::string path, const char* field);

}  // namespace tessadon::cli
