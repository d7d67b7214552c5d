#ifndef TESSADON_GENERATOR_METHOD_TABLE_PRINTER_H_
#define TESSADON_GENERATOR_METHOD_TABLE_PRINTER_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>

#include "service_names.h"

namespace tessadon {
namespace generator {

// Prints <file>.methods.h: per service a header-only table of its methods
// (index, name, path, request and response types, stub and service members)
// for code that is built over every method at once.
void PrintMethodTableHeader(const google::protobuf::FileDescriptor* file,
                            const Vars& file_vars,
                            google::protobuf::io::Printer* printer);

}  // namespace generator
}  // namespace tessadon

#endif  // TESSADON_GENERATOR_METHOD_TABLE_PRINTER_H_
