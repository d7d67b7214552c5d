/*
 * Turns protoc's parameter string into GeneratorOptions, stopping at the first key or value it
 * cannot accept.
 */
#include "generator_options.h"

#include <utility>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>

namespace tessadon {
namespace generator {

bool ParseGeneratorOptions(const std::string& parameter,
                           GeneratorOptions* options, std::string* error) {
  std::vector<std::pair<std::string, std::string>> pairs;
  google::protobuf::compiler::ParseGeneratorParameter(parameter, &pairs);
  for (const auto& [key, value] : pairs) {
    if (key == "include_prefix") {
      if (value.empty()) {
        *error = "option include_prefix needs a value (include_prefix=DIR)";
        return false;
      }
      options->include_prefix = value;
      // The prefix is later joined to the file name by plain concatenation, so it has to end in a
      // slash: "gens" becomes "gens/", while "gens/" stays as it is.
      if (options->include_prefix.back() != '/') {
        options->include_prefix += '/';
      }
    } else {
      *error = "unknown option \"" + key + "\" (known: include_prefix)";
      return false;
    }
  }
  return true;
}

}  // namespace generator
}  // namespace tessadon
