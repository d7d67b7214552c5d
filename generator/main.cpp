// protoc plugin that writes the gRPC service layer (<file>.grpc.pb.{h,cc}) of a
// proto2 schema: client stubs and synchronous service bases of its unary
// methods.
#include <google/protobuf/compiler/plugin.h>

#include "service_generator.h"

int main(int argc, char* argv[]) {
  tessadon::generator::ServiceGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
