// Small helpers shared by the 32-bit tests and the vector writer; no gtest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace wire32 {

constexpr std::size_t kMiB = 1024 * 1024;

// "08 FF 01" -> the bytes 08 FF 01; blanks are ignored. A malformed literal is
// a mistake in the test itself, so it stops the program.
inline std::string Hex(const char* text) {
  std::string out;
  int nibbles = 0;
  unsigned value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p == ' ') continue;
    const char c = *p;
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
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
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

inline std::uint32_t FloatBits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

inline float BitsFloat(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// n deterministic pseudo-random bytes (32-bit LCG, the same on every build),
// so large fields are not runs of one byte that would hide offset mistakes.
inline std::string Pattern(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace wire32
