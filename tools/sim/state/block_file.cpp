#include "sim/state/block_file.h"

#include <cstdint>

namespace tessadon::sim {

std::string EncodePrefBlocks(const PrefBlocks& blocks) {
  std::string out;
  for (const auto& [type, bytes] : blocks) {
    out += static_cast<char>(type);
    std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xff);
    out += bytes;
  }
  return out;
}

bool DecodePrefBlocks(std::string_view bytes, PrefBlocks* blocks) {
  PrefBlocks decoded;
  while (!bytes.empty()) {
    if (bytes.size() < 5) return false;
    int type = static_cast<unsigned char>(bytes[0]);
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i)
      length = (length << 8) | static_cast<unsigned char>(bytes[1 + static_cast<std::size_t>(i)]);
    bytes.remove_prefix(5);
    if (length > bytes.size()) return false;
    decoded[type] = std::string(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  *blocks = std::move(decoded);
  return true;
}

}  // namespace tessadon::sim
