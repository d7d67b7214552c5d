#ifndef TESSADON_GENERATOR_SOURCE_PRINTER_H_
#define TESSADON_GENERATOR_SOURCE_PRINTER_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>

#include "service_names.h"

namespace tessadon {
namespace generator {

// Prints <file>.grpc.pb.cc: the path tables, the stubs' call forms and the
// service bases' registrations and default handlers.
void PrintServiceSource(const google::protobuf::FileDescriptor* file,
                        const Vars& file_vars,
                        google::protobuf::io::Printer* printer);

}  // namespace generator
}  // namespace tessadon

#endif  // TESSADON_GENERATOR_SOURCE_PRINTER_H_
