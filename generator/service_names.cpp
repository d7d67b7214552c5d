/*
 * Builds the string maps that fill the printers' placeholders, from names found in the protobuf
 * descriptors. A method's map starts as its service's map, so method templates can use the
 * service's names too, while the file's variables stay in a map of their own.
 */
#include "service_names.h"

#include <cctype>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/cpp/names.h>

namespace tessadon {
namespace generator {

namespace {

namespace cpp = google::protobuf::compiler::cpp;

// Upper-cases letters and digits and turns other characters into underscores: "gens/devmgt" gives
// GENS_DEVMGT_GRPC_PB_H_. The cast to unsigned char is needed because isalnum and toupper are
// undefined for negative values.
std::string HeaderGuard(const std::string& base_name) {
  std::string guard;
  for (char c : base_name + "_grpc_pb_h_") {
    guard += std::isalnum(static_cast<unsigned char>(c))
                 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                 : '_';
  }
  return guard;
}

}  // namespace

Vars FileVars(const google::protobuf::FileDescriptor* file,
              const GeneratorOptions& options) {
  const std::string base_name =
      google::protobuf::compiler::StripProto(file->name());
  // The include prefix goes into the three header paths only; base_name and the guard are built
  // without it.
  return {
      {"source", file->name()},
      {"message_header", options.include_prefix + base_name + ".pb.h"},
      {"service_header", options.include_prefix + base_name + ".grpc.pb.h"},
      {"methods_header", options.include_prefix + base_name + ".methods.h"},
      {"base_name", base_name},
      {"header_guard", HeaderGuard(base_name)},
  };
}

Vars ServiceVars(const google::protobuf::ServiceDescriptor* service) {
  return {
      {"Service", service->name()},
      {"service_full_name", service->full_name()},
      {"path_table", service->name() + "::method_paths"},
      {"method_count", std::to_string(service->method_count())},
  };
}

Vars MethodVars(const google::protobuf::MethodDescriptor* method) {
  Vars vars = ServiceVars(method->service());
  vars["Method"] = method->name();
  vars["Request"] = cpp::QualifiedClassName(method->input_type());
  vars["Response"] = cpp::QualifiedClassName(method->output_type());
  vars["index"] = std::to_string(method->index());
  vars["path"] = "/" + method->service()->full_name() + "/" + method->name();
  return vars;
}

std::vector<std::string> PackageNamespaces(
    const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> namespaces;
  const std::string& package = file->package();
  std::string::size_type begin = 0;
  // For "a.b" the first pass takes "a" and moves begin to 2, the second finds no dot, takes "b"
  // and moves begin to 4, past the end. An empty package gives an empty list.
  while (begin < package.size()) {
    std::string::size_type end = package.find('.', begin);
    if (end == std::string::npos) end = package.size();
    namespaces.push_back(package.substr(begin, end - begin));
    begin = end + 1;
  }
  return namespaces;
}

}  // namespace generator
}  // namespace tessadon
