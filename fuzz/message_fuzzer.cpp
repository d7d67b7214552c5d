// The fuzz target of one message type, named by the build
// (-DTESSADON_FUZZ_MESSAGE=<name>); the checks are in message_checks.cpp.
#include <cstddef>
#include <cstdint>

#include "message_checks.h"

#ifndef TESSADON_FUZZ_MESSAGE
#error "TESSADON_FUZZ_MESSAGE must name the message type"
#endif

#define TESSADON_FUZZ_STRING(x) #x
#define TESSADON_FUZZ_NAME(x) TESSADON_FUZZ_STRING(x)

namespace {
int message_index = -1;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessadon_fuzz::QuietRuntimeLog();
  message_index = tessadon_fuzz::MessageIndex(TESSADON_FUZZ_NAME(TESSADON_FUZZ_MESSAGE));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessadon_fuzz::CheckMessageBytes(message_index, data, size);
  return 0;
}
