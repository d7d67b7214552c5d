/*
 * Makes outside text printable on a terminal and fits it into columns. EscapeNext does the work
 * one character at a time: SequenceLength tells whether valid UTF-8 starts there, and the
 * character is then copied or replaced by a visible escape. EscapeForTerminal and TerminalCell
 * both loop over it, so a cut falls between characters. TerminalWidth and PadCell expect text that
 * is already escaped.
 */
#include "common/text/terminal_text.h"

#include <cstdio>

namespace tessadon::tools {

namespace {

constexpr std::string_view kEllipsis = "...";

bool Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the UTF-8 sequence at text[at], 0 when it is not one
// (overlong forms, surrogates and code points beyond U+10FFFF included).
std::size_t SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  const std::size_t left = text.size() - at;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could start only overlong forms, so the two-byte range begins at 0xC2.
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && Continuation(byte(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !Continuation(byte(1)) || !Continuation(byte(2))) return 0;
    // Below 0xA0 the value would fit in two bytes; the 0xED test after this shuts out U+D800 to
    // U+DFFF.
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;
    if (lead == 0xED && byte(1) > 0x9F) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !Continuation(byte(1)) || !Continuation(byte(2)) || !Continuation(byte(3)))
      return 0;
    // Under 0x90 the value would fit in three bytes; over 0x8F after 0xF4 it would pass U+10FFFF.
    if (lead == 0xF0 && byte(1) < 0x90) return 0;
    if (lead == 0xF4 && byte(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

std::string Hex(const char* form, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, form, value);
  return text;
}

// Appends the escaped form of the character (or stray byte) at *at to
// *out and moves past it. Returns the columns it takes.
std::size_t EscapeNext(std::string_view text, std::size_t* at, std::string* out) {
  const unsigned char lead = static_cast<unsigned char>(text[*at]);
  const std::size_t length = SequenceLength(text, *at);
  std::string escaped;
  // One byte is consumed, so the byte after it gets its own try: 0xE2 0x41 gives "\xe2A".
  if (length == 0) {
    escaped = Hex("\\x%02x", lead);
    *at += 1;
  } else if (length == 1) {
    switch (lead) {
      case '\n': escaped = "\\n"; break;
      case '\r': escaped = "\\r"; break;
      case '\t': escaped = "\\t"; break;
      // Doubled so that a backslash and an 'n' in the text differ from an escaped newline.
      case '\\': escaped = "\\\\"; break;
      default:
        if (lead < 0x20 || lead == 0x7F) {
          escaped = Hex("\\x%02x", lead);
        } else {
          out->push_back(static_cast<char>(lead));
          *at += 1;
          return 1;
        }
    }
    *at += 1;
  } else if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[*at + 1]) < 0xA0) {
    // U+0080 to U+009F: the C1 controls, CSI among them.
    escaped = Hex("\\u%04x", static_cast<unsigned char>(text[*at + 1]));
    *at += 2;
  } else {
    out->append(text.substr(*at, length));
    *at += length;
    return 1;
  }
  out->append(escaped);
  return escaped.size();
}

}  // namespace

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) EscapeNext(text, &at, &out);
  return out;
}

std::size_t TerminalWidth(std::string_view escaped) {
  std::size_t columns = 0;
  for (char c : escaped) {
    if (!Continuation(static_cast<unsigned char>(c))) ++columns;
  }
  return columns;
}

std::string TerminalCell(std::string_view text, std::size_t columns) {
  // At least 4, so that the unsigned subtraction of the ellipsis below cannot wrap.
  if (columns < kEllipsis.size() + 1) columns = kEllipsis.size() + 1;
  std::string cell;
  std::size_t width = 0;
  std::size_t fits = 0;  // cell's bytes that leave room for the ellipsis
  for (std::size_t at = 0; at < text.size();) {
    width += EscapeNext(text, &at, &cell);
    // With 8 columns, "abcdefghij" last fits at 5 bytes; the ninth letter overflows and the result
    // is "abcde...". A text of exactly 8 stays whole.
    if (width <= columns - kEllipsis.size()) fits = cell.size();
    if (width > columns) {
      cell.resize(fits);
      cell.append(kEllipsis);
      return cell;
    }
  }
  return cell;
}

std::string PadCell(const std::string& cell, std::size_t columns) {
  const std::size_t width = TerminalWidth(cell);
  return width >= columns ? cell : cell + std::string(columns - width, ' ');
}

}  // namespace tessadon::tools
