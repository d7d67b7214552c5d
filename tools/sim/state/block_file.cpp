/*
 * Turns the map of preference blocks into one byte string and back; a 3-byte block takes 1 + 4 + 3
 * = 8 bytes. Decoding fills a map of its own first, so a failure leaves the caller's map as it
 * was.
 */
#include "sim/state/block_file.h"

#include "common/fs/record_codec.h"

namespace tessadon::sim {

std::string EncodePrefBlocks(const PrefBlocks& blocks) {
  tools::RecordWriter out;
  for (const auto& [type, bytes] : blocks)
    out.Number(static_cast<std::uint64_t>(type), 1).Number(bytes.size(), 4).Bytes(bytes);
  return out.Take();
}

bool DecodePrefBlocks(std::string_view bytes, PrefBlocks* blocks) {
  PrefBlocks decoded;
  tools::RecordReader reader(bytes);
  while (!reader.rest().empty()) {
    std::uint64_t type = 0, length = 0;
    std::string_view block;
    if (!reader.Number(1, &type) || !reader.Number(4, &length) ||
        !reader.Bytes(static_cast<std::size_t>(length), &block))
      return false;
    // A type that occurs twice keeps its last block.
    decoded[static_cast<int>(type)] = std::string(block);
  }
  *blocks = std::move(decoded);
  return true;
}

}  // namespace tessadon::sim
