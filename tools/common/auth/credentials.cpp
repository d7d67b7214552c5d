/*
 * Turns a user name and password into a salted hash, checks login attempts against it, and
 * converts the result to and from JSON text. Making and checking share one derivation, so a
 * password matches only when it is run with the stored salt and iteration count. Loading applies
 * the same bounds on the name and the count as making does. The functions keep no state between
 * calls and report failure by returning false.
 */
#include "common/auth/credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "common/crypto/sha256.h"

namespace tessadon::tools {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Bounds the work one password check can cost, also when the count comes from a loaded file, and
// fits in an int.
constexpr int kMaxIterations = 100000000;
constexpr const char* kAlgorithm = "pbkdf2-hmac-sha256";

// Sizes the output first, because OpenSSL writes straight into the string's buffer and does not
// grow it.
bool Derive(std::string_view password, std::string_view salt, int iterations, std::string* hash) {
  hash->assign(kHashBytes, '\0');
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(),
                           static_cast<int>(kHashBytes),
                           reinterpret_cast<unsigned char*>(hash->data())) == 1;
}

bool SameBytes(std::string_view a, std::string_view b) {
  // The length of a user name is no secret; its bytes are compared in
  // constant time all the same.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool MakeCredentials(std::string_view user, std::string_view password, int iterations,
                     Credentials* credentials, std::string* error) {
  if (user.empty()) {
    *error = "the user name is empty";
    return false;
  }
  if (iterations < 1 || iterations > kMaxIterations) {
    *error = "the iteration count must be between 1 and " + std::to_string(kMaxIterations);
    return false;
  }
  // Built aside, so that a failure leaves the caller's credentials as they were.
  Credentials made;
  made.user = std::string(user);
  made.iterations = iterations;
  made.salt.assign(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(made.salt.data()),
                 static_cast<int>(kSaltBytes)) != 1 ||
      !Derive(password, made.salt, iterations, &made.hash)) {
    *error = "cannot derive the password hash";
    return false;
  }
  *credentials = std::move(made);
  return true;
}

bool CredentialsMatch(const Credentials& credentials, std::string_view user,
                      std::string_view password) {
  // The slow derivation comes before the name is compared, so a wrong name costs as much time as a
  // wrong password.
  std::string hash;
  if (!Derive(password, credentials.salt, credentials.iterations, &hash)) return false;
  // Both comparisons run whatever the first one gives.
  bool user_ok = SameBytes(credentials.user, user);
  bool hash_ok = SameBytes(credentials.hash, hash);
  return user_ok & hash_ok;
}

bool CredentialsToText(const Credentials& credentials, std::string* text, std::string* error) {
  nlohmann::json j = {{"user", credentials.user},
                      {"algorithm", kAlgorithm},
                      {"iterations", credentials.iterations},
                      {"salt", tools::ToHex(credentials.salt)},
                      {"hash", tools::ToHex(credentials.hash)}};
  // dump() throws on invalid UTF-8; salt and hash are hexadecimal by now, so only the user name
  // can cause it.
  try {
    *text = j.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    *error = "the user name is not UTF-8 text";
    return false;
  }
  return true;
}

bool CredentialsFromText(std::string_view text, Credentials* credentials) {
  // With exceptions off, malformed text gives a discarded value, which is no object and so is
  // refused below.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  Credentials loaded;
  bool ok = j.is_object() && j.value("algorithm", "") == kAlgorithm && j.contains("user") &&
            j["user"].is_string() && j.contains("iterations") &&
            j["iterations"].is_number_integer() && j.contains("salt") &&
            j["salt"].is_string() && j.contains("hash") && j["hash"].is_string();
  if (ok) {
    loaded.user = j["user"].get<std::string>();
    std::int64_t iterations = j["iterations"].get<std::int64_t>();
    // The range is checked on the 64-bit value before narrowing: 4294967297 would become 1 as an
    // int, but is refused here. The salt may have any length but zero, while the hash must have
    // the 32 bytes that Derive produces.
    ok = !loaded.user.empty() && iterations >= 1 && iterations <= kMaxIterations &&
         tools::FromHex(j["salt"].get<std::string>(), &loaded.salt) &&
         tools::FromHex(j["hash"].get<std::string>(), &loaded.hash) &&
         loaded.hash.size() == kHashBytes && !loaded.salt.empty();
    loaded.iterations = static_cast<int>(iterations);
  }
  if (!ok) return false;
  *credentials = std::move(loaded);
  return true;
}

}  // namespace tessadon::tools
