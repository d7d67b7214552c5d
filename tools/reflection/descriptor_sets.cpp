/*
 * Exposes two byte arrays linked into the program as string views, without copying. Their sizes
 * come as separate constants because sizeof cannot measure an array declared without a bound.
 */
#include "reflection/descriptor_sets.h"

#include <cstddef>

namespace tessadon::reflection {

extern const unsigned char kSchemaDescriptorSet[];
extern const std::size_t kSchemaDescriptorSetSize;
extern const unsigned char kReflectionDescriptorSet[];
extern const std::size_t kReflectionDescriptorSetSize;

std::string_view SchemaDescriptorSet() {
  return {reinterpret_cast<const char*>(kSchemaDescriptorSet), kSchemaDescriptorSetSize};
}

std::string_view ReflectionDescriptorSet() {
  return {reinterpret_cast<const char*>(kReflectionDescriptorSet), kReflectionDescriptorSetSize};
}

}  // namespace tessadon::reflection
