// The one user of the device: a name and a salted PBKDF2-HMAC-SHA256 hash of
// the password. The password itself is never stored.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessadon::sim {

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

// The file is JSON with hexadecimal salt and hash, mode 0600.
bool SaveCredentials(const std::filesystem::path& path, const Credentials& credentials,
                     std::string* error);
bool LoadCredentials(const std::filesystem::path& path, Credentials* credentials,
                     std::string* error);

}  // namespace tessadon::sim
