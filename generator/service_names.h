#ifndef TESSADON_GENERATOR_SERVICE_NAMES_H_
#define TESSADON_GENERATOR_SERVICE_NAMES_H_

#include <map>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "generator_options.h"

namespace tessadon {
namespace generator {

// Values for the $name$ placeholders of the printing templates.
using Vars = std::map<std::string, std::string>;

// source, message_header, service_header, methods_header, header_guard,
// base_name.
Vars FileVars(const google::protobuf::FileDescriptor* file,
              const GeneratorOptions& options);

// Service (the C++ class name), service_full_name, path_table.
Vars ServiceVars(const google::protobuf::ServiceDescriptor* service);

// The service's variables plus Method, Request, Response (fully qualified C++
// message classes), index (in the service) and path (the wire path).
Vars MethodVars(const google::protobuf::MethodDescriptor* method);

// The C++ namespaces of the file's package, outermost first.
std::vector<std::string> PackageNamespaces(
    const google::protobuf::FileDescriptor* file);

}  // namespace generator
}  // namespace tessadon

#endif  // TESSADON_GENERATOR_SERVICE_NAMES_H_
