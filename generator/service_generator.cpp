/*
 * Checks one proto file and then writes its three outputs. Options are parsed and methods checked
 * before an output is opened, so a rejected file produces none. The file's variables are computed
 * once and shared by the three printers, each of which writes to a stream of its own from protoc's
 * context.
 */
#include "service_generator.h"

#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include "generator_options.h"
#include "header_printer.h"
#include "method_table_printer.h"
#include "service_names.h"
#include "source_printer.h"

namespace tessadon {
namespace generator {

namespace {

using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;

// Expects a method that streams in at least one direction: whatever is not client streaming is
// named "server streaming".
const char* StreamingKind(const MethodDescriptor* method) {
  if (method->client_streaming() && method->server_streaming()) {
    return "bidirectional streaming";
  }
  return method->client_streaming() ? "client streaming" : "server streaming";
}

// Names the first streaming method of the file in *error.
bool AllMethodsUnary(const FileDescriptor* file, std::string* error) {
  for (int s = 0; s < file->service_count(); ++s) {
    const auto* service = file->service(s);
    for (int m = 0; m < service->method_count(); ++m) {
      const MethodDescriptor* method = service->method(m);
      if (method->client_streaming() || method->server_streaming()) {
        *error = "method " + method->full_name() + " is " +
                 StreamingKind(method) + "; only unary methods are supported";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool ServiceGenerator::Generate(
    const FileDescriptor* file, const std::string& parameter,
    google::protobuf::compiler::GeneratorContext* context,
    std::string* error) const {
  GeneratorOptions options;
  // The second check runs only when the first has passed, so *error holds the message of the check
  // that failed.
  if (!ParseGeneratorOptions(parameter, &options, error) ||
      !AllMethodsUnary(file, error)) {
    return false;
  }
  const Vars file_vars = FileVars(file, options);
  const std::string base_name =
      google::protobuf::compiler::StripProto(file->name());
  {
    // The block ends this output before the next is opened. The printer is declared after the
    // stream and so destroyed first, while it can still hand its unused buffer back to the stream.
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(
        context->Open(base_name + ".grpc.pb.h"));
    google::protobuf::io::Printer printer(out.get(), '$');
    PrintServiceHeader(file, file_vars, &printer);
  }
  {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(
        context->Open(base_name + ".methods.h"));
    google::protobuf::io::Printer printer(out.get(), '$');
    PrintMethodTableHeader(file, file_vars, &printer);
  }
  {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(
        context->Open(base_name + ".grpc.pb.cc"));
    google::protobuf::io::Printer printer(out.get(), '$');
    PrintServiceSource(file, file_vars, &printer);
  }
  return true;
}

}  // namespace generator
}  // namespace tessadon
