// SHA-256 (OpenSSL's libcrypto) and hexadecimal text, as the upgrade chunks
// carry them.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace tessadon::tools {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest Sha256(std::string_view data);

// The 32 digest bytes as a string, the form the `sha256` field carries.
std::string DigestBytes(const Sha256Digest& digest);

// Incremental hashing of data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view data);
  // Ends the stream; the object starts over afterwards.
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal text of `bytes`.
std::string ToHex(std::string_view bytes);
// Decodes hexadecimal text (either case, even length); false on anything else.
bool FromHex(std::string_view hex, std::string* bytes);

}  // namespace tessadon::tools
