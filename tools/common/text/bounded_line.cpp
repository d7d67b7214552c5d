/*
 * Takes a line byte by byte from the stream's buffer, which bypasses the stream's own state, so
 * the end of input is recorded by hand.
 */
#include "common/text/bounded_line.h"

#include <streambuf>

namespace tessadon::tools {

bool ReadBoundedLine(std::istream& in, std::size_t limit, std::string* line, bool* too_long) {
  line->clear();
  *too_long = false;
  std::streambuf* buffer = in.rdbuf();
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(line->empty() ? std::ios::eofbit | std::ios::failbit : std::ios::eofbit);
      return !line->empty();
    }
    if (c == '\n') return true;
    // Tested after '\n', so a line of exactly `limit` bytes still passes.
    if (line->size() == limit) {
      *too_long = true;
      return false;
    }
    line->push_back(static_cast<char>(c));
  }
}

}  // namespace tessadon::tools
