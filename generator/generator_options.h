#ifndef TESSADON_GENERATOR_GENERATOR_OPTIONS_H_
#define TESSADON_GENERATOR_GENERATOR_OPTIONS_H_

#include <string>

namespace tessadon {
namespace generator {

// What the caller of protoc can set with --<plugin>_opt=key=value,...
struct GeneratorOptions {
  // Directory put before the generated files' own includes of the message
  // header and the service header ("" keeps them next to each other).
  std::string include_prefix;
};

// Reads the comma-separated key=value list protoc hands over. Returns false
// and describes the problem in *error for an unknown key or a missing value.
bool ParseGeneratorOptions(const std::string& parameter,
                           GeneratorOptions* options, std::string* error);

}  // namespace generator
}  // namespace tessadon

#endif  // TESSADON_GENERATOR_GENERATOR_OPTIONS_H_
