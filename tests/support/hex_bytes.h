// Byte strings written and shown as hex pairs ("08 FF 01"), shared by the
// tests and the vector writer; no gtest, so plain programs can use it too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tessadon_test {

// "08 FF 01" -> the bytes 08 FF 01; blanks are ignored. A malformed literal is
// a mistake in the test itself, so it stops the program.
inline std::string Hex(const std::string& text) {
  std::string out;
  int nibbles = 0;
  unsigned value = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\n') continue;
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else std::abort();
    value = value * 16 + digit;
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = 0;
      value = 0;
    }
  }
  if (nibbles != 0) std::abort();
  return out;
}

// Upper-case hex pairs separated by blanks, for readable failure output.
inline std::string ToHex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (const unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

}  // namespace tessadon_test
