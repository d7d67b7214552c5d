#ifndef TESSADON_GENERATOR_SERVICE_GENERATOR_H_
#define TESSADON_GENERATOR_SERVICE_GENERATOR_H_

#include <string>

#include <google/protobuf/compiler/code_generator.h>

namespace tessadon {
namespace generator {

// Writes <file>.grpc.pb.h, <file>.grpc.pb.cc and the method table
// <file>.methods.h for every file protoc asks for. Only unary methods are supported; a streaming one fails the run.
class ServiceGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file,
                const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;
};

}  // namespace generator
}  // namespace tessadon

#endif  // TESSADON_GENERATOR_SERVICE_GENERATOR_H_
