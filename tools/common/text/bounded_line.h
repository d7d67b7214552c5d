// Lines read from files and streams that may have no end of line at all
// (a device file such as /dev/zero), without taking more than a bound.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

namespace tessadon::tools {

// The next line of `in` into *line, without its '\n'. Reads no more than
// `limit` + 1 bytes of it: false with *too_long set for a longer line.
bool ReadBoundedLine(std::istream& in, std::size_t limit, std::string* line, bool* too_long);

}  // namespace tessadon::tools
