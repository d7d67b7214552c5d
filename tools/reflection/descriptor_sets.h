// The descriptor sets built into the tools: FileDescriptorSet bytes of the
// schema and of the reflection protocol.
#pragma once

#include <string_view>

namespace tessadon::reflection {

std::string_view SchemaDescriptorSet();
std::string_view ReflectionDescriptorSet();

}  // namespace tessadon::reflection
