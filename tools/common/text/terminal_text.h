// Text from the outside (plate numbers, camera names, addresses, a
// device's replies) printed for a person: nothing in it can move the
// cursor, ring the bell, start a new line or a terminal escape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessadon::tools {

// `text` with every control character escaped: \n, \r, \t, \\ for a
// backslash, \xNN for the other C0 bytes, DEL and bytes that are not UTF-8,
// \u00NN for the C1 characters. Valid UTF-8 otherwise passes unchanged,
// and the escape is unambiguous.
std::string EscapeForTerminal(std::string_view text);

// Columns the text takes: one per character (wide characters count one).
std::size_t TerminalWidth(std::string_view escaped);

// EscapeForTerminal cut to at most `columns` (not less than 4): a longer
// text keeps its beginning and ends in "...", never inside an escape.
std::string TerminalCell(std::string_view text, std::size_t columns);

// `cell` followed by spaces up to `columns`.
std::string PadCell(const std::string& cell, std::size_t columns);

}  // namespace tessadon::tools
