#include "common/text/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tessadon::tools {
namespace {

TEST(TerminalText, ControlCharactersAndBytesThatAreNotUtf8AreEscapedVisibly) {
  const struct {
    std::string raw;
    std::string shown;
  } cases[] = {
      {"AB-123", "AB-123"},
      {"\x1b[2J\x1b]0;title\a", "\\x1b[2J\\x1b]0;title\\x07"},
      {"row\nforged\r\ttab", "row\\nforged\\r\\ttab"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      // A literal backslash cannot pass for an escape.
      {"\\x1b", "\\\\x1b"},
      // C1 controls (CSI, NEL) are characters of their own, unlike stray bytes.
      {"\xc2\x9b" "2J\xc2\x85", "\\u009b2J\\u0085"},
      {"\x9b" "2J", "\\x9b2J"},
      // Not UTF-8: a lone continuation, an overlong '/', a surrogate, a cut
      // sequence, beyond U+10FFFF.
      {"\x80", "\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      // Letters of any script pass unchanged.
      {"Zürich 京A·12345 \xf0\x9f\x9a\x97 \xc2\xa0", "Zürich 京A·12345 \xf0\x9f\x9a\x97 \xc2\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForTerminal(c.raw), c.shown) << c.shown;
}

TEST(TerminalText, ACellIsCutToItsColumnsWithAnEllipsisNeverInsideAnEscape) {
  EXPECT_EQ(TerminalCell("gate-17", 10), "gate-17");
  EXPECT_EQ(TerminalCell("0123456789", 10), "0123456789");
  EXPECT_EQ(TerminalCell("0123456789A", 10), "0123456...");
  // "\x1b" takes four columns: it goes whole or not at all.
  EXPECT_EQ(TerminalCell("abcde\x1b[31m", 10), "abcde...");
  EXPECT_EQ(TerminalCell("ab\x1b" "cdefgh", 10), "ab\\x1bc...");
  // Columns count characters, not bytes.
  std::string nine_escapes;
  for (int i = 0; i < 9; ++i) nine_escapes += "\\xc3";
  EXPECT_EQ(TerminalCell(std::string(700, '\xc3'), 40), nine_escapes + "...");
  EXPECT_EQ(TerminalWidth(TerminalCell("ÄÖÜäöüßÄÖÜäöüß", 10)), 10u);
  EXPECT_EQ(TerminalCell("ÄÖÜäöüßÄÖÜäöüß", 10), "ÄÖÜäöüß...");
  EXPECT_EQ(PadCell("ä", 3), "ä  ");
  EXPECT_EQ(PadCell("abcd", 3), "abcd");
}

}  // namespace
}  // namespace tessadon::tools
