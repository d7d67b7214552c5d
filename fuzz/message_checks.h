// The checks of the message fuzz targets, built once for all 27 types; each
// target picks its type by name.
#ifndef TESSADON_FUZZ_MESSAGE_CHECKS_H_
#define TESSADON_FUZZ_MESSAGE_CHECKS_H_

#include <cstddef>
#include <cstdint>

namespace tessadon_fuzz {

// The index of a message type by its short name ("StatusResponse"); stops
// the program when the schema has no such message.
int MessageIndex(const char* name);

// Parses the bytes as message `index`, checked and partially, and checks
// what parsed (see message_checks.cpp). Stops the program on a failure.
void CheckMessageBytes(int index, const uint8_t* data, size_t size);

// Mutes the runtime's log: incomplete messages make every checked parse log.
void QuietRuntimeLog();

}  // namespace tessadon_fuzz

#endif  // TESSADON_FUZZ_MESSAGE_CHECKS_H_
