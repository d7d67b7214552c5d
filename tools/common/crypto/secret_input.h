// Reading passwords and keys without putting them on a command line.
#pragma once

#include <filesystem>
#include <istream>
#include <string>

namespace tessadon::tools {

// The first line of the file, without its line ending; at most 4096 bytes.
bool ReadSecretFile(const std::filesystem::path& path, std::string* secret, std::string* error);

// The first line of `in` (standard input for "-"), without its line ending;
// at most 4096 bytes.
bool ReadSecretLine(std::istream& in, std::string* secret, std::string* error);

// Asks on the controlling terminal with echo off. Fails when there is none.
bool PromptSecret(const std::string& prompt, std::string* secret, std::string* error);

// Overwrites the string's bytes before it is released.
void WipeSecret(std::string* secret);

}  // namespace tessadon::tools
