#ifndef TESSADON_GENERATOR_HEADER_PRINTER_H_
#define TESSADON_GENERATOR_HEADER_PRINTER_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>

#include "service_names.h"

namespace tessadon {
namespace generator {

// Prints <file>.grpc.pb.h: per service the outer class with StubInterface,
// Stub, NewStub and the synchronous Service base.
void PrintServiceHeader(const google::protobuf::FileDescriptor* file,
                        const Vars& file_vars,
                        google::protobuf::io::Printer* printer);

}  // namespace generator
}  // namespace tessadon

#endif  // TESSADON_GENERATOR_HEADER_PRINTER_H_
