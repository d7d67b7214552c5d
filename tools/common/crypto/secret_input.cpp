/*
 * Reads one-line secrets from a stream or file (at most 4096 bytes) or from the controlling
 * terminal. ReadSecretFile opens the file and passes its stream to ReadSecretLine, adding the path
 * to any error text; PromptSecret reads the terminal itself, byte by byte. An empty secret is an
 * error in each case, and on failure *secret keeps its old value.
 */
#include "common/crypto/secret_input.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/text/bounded_line.h"

namespace tessadon::tools {
namespace {

// A password or key, however long, fits; a file with no end of line (a
// device file) is not read to its end.
constexpr std::size_t kMaxSecretBytes = 4096;

// Takes off every trailing CR and LF, so "key\r\n" and "key\n" both give "key". A secret that
// really ends in one of these bytes loses it.
void StripLineEnding(std::string* line) {
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
}

}  // namespace

bool ReadSecretLine(std::istream& in, std::string* secret, std::string* error) {
  std::string line;
  bool too_long = false;
  if (!ReadBoundedLine(in, kMaxSecretBytes, &line, &too_long)) {
    WipeSecret(&line);
    *error = too_long ? "the secret is longer than " + std::to_string(kMaxSecretBytes) + " bytes"
                      : "no secret given (empty input)";
    return false;
  }
  StripLineEnding(&line);
  if (line.empty()) {
    *error = "the secret is empty";
    return false;
  }
  *secret = std::move(line);
  return true;
}

bool ReadSecretFile(const std::filesystem::path& path, std::string* secret, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  if (!ReadSecretLine(in, secret, error)) {
    *error = path.string() + ": " + *error;
    return false;
  }
  return true;
}

bool PromptSecret(const std::string& prompt, std::string* secret, std::string* error) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = "no terminal to ask for the secret on";
    return false;
  }
  termios saved {};
  if (::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    *error = "no terminal to ask for the secret on";
    return false;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still echoes the newline while ECHO is off, so the cursor moves on after Enter.
  quiet.c_lflag |= ECHONL;
  ::tcsetattr(fd, TCSAFLUSH, &quiet);
  (void)!::write(fd, prompt.data(), prompt.size());
  std::string line;
  char c;
  bool got_any = false;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input and read errors end the line just as Enter does; what was typed up to then
    // still counts.
    if (n <= 0 || c == '\n') break;
    got_any = true;
    line.push_back(c);
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  StripLineEnding(&line);
  if (!got_any || line.empty()) {
    WipeSecret(&line);
    *error = "the secret is empty";
    return false;
  }
  *secret = std::move(line);
  return true;
}

void WipeSecret(std::string* secret) {
  // A plain memset of memory about to be released may be optimised away; OPENSSL_cleanse is not.
  if (!secret->empty()) OPENSSL_cleanse(secret->data(), secret->size());
  secret->clear();
}

}  // namespace tessadon::tools
