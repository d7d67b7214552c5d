// The one user of the device: a name and a salted PBKDF2-HMAC-SHA256 hash of
// the password. The password itself is never stored.
#pragma once

#include <string>
#include <string_view>

namespace tessadon::tools {

constexpr int kDefaultPasswordIterations = 100000;

struct Credentials {
  std::string user;
  std::string salt;  // raw bytes
  int iterations = 0;
  std::string hash;  // raw bytes
};

// A fresh random salt and the hash of `password` with it.
bool MakeCredentials(std::string_view user, std::string_view password, int iterations,
                     Credentials* credentials, std::string* error);

// True when both the user name and the password match, compared in
// constant time.
bool CredentialsMatch(const Credentials& credentials, std::string_view user,
                      std::string_view password);

// The text of the credentials file: JSON with hexadecimal salt and hash.
// False with *error when the user name is not UTF-8 text.
bool CredentialsToText(const Credentials& credentials, std::string* text, std::string* error);
// False when `text` is not a valid credentials file.
bool CredentialsFromText(std::string_view text, Credentials* credentials);

}  // namespace tessadon::tools
