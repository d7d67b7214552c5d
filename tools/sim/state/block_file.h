// The application preference blocks, all in one file so that resetting
// them is a single atomic replace: per block its type (one byte), its length
// (four bytes, little-endian) and its bytes.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tessadon::sim {

using PrefBlocks = std::map<int, std::string>;

std::string EncodePrefBlocks(const PrefBlocks& blocks);
// False when the bytes are not a sequence of whole blocks.
bool DecodePrefBlocks(std::string_view bytes, PrefBlocks* blocks);

}  // namespace tessadon::sim
