/*
 * Puts a word between single quotes and lowers text byte by byte, for use in messages.
 */
#include "common/text/words.h"

#include <cctype>

namespace tessadon::tools {

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace tessadon::tools
