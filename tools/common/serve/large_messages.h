// Memory for processes that parse requests of many megabytes.
//
// glibc serves every allocation above its mmap threshold (128 KiB at first,
// at most 32 MiB on 64-bit hosts) with a fresh mapping and unmaps it on
// free, so a server that parses one 64 MiB message after another faults in
// every page of every message anew. Keeping large blocks in the heap, and
// not trimming the heap's top after a free, lets the next message reuse the
// pages of the last one.
#pragma once

#include <cstdint>

namespace tessadon::tools {

// Call once, before any thread starts, with the largest message the process
// accepts. Memory a large message used stays with the process afterwards
// (up to about twice `largest_message_bytes`). A no-op outside glibc.
void KeepLargeMessageMemory(std::uint64_t largest_message_bytes);

}  // namespace tessadon::tools
