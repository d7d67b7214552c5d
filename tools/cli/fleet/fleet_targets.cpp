#include "cli/fleet/fleet_targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "common/text/bounded_line.h"
#include "common/text/host_port.h"
#include "common/crypto/secret_input.h"

namespace tessadon::cli {

namespace {

constexpr std::size_t kMaxLineBytes = 4096;
constexpr std::size_t kMaxTargets = 100000;
constexpr std::size_t kMaxNameBytes = 64;
constexpr off_t kMaxCredentialsBytes = 1 << 20;

bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// A name becomes part of file names (--out with {name}): no slashes, no
// leading dot, nothing a shell or a terminal would read otherwise.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || name[0] == '.') return false;
  for (char c : name) {
    if (!NameCharacter(c)) return false;
  }
  return true;
}

std::string NameFromAddress(const std::string& address) {
  std::string name;
  for (char c : address) name += NameCharacter(c) ? c : '_';
  while (!name.empty() && name[0] == '.') name.erase(0, 1);
  return name.substr(0, kMaxNameBytes);
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool ApplySetting(const std::string& word, FleetTarget* target, std::string* error) {
  const std::size_t equals = word.find('=');
  const std::string key = word.substr(0, equals);
  const std::string value = word.substr(equals + 1);
  if (value.empty()) {
    *error = "'" + key + "' needs a value";
    return false;
  }
  if (key == "tls") {
    if (value != "yes" && value != "no") {
      *error = "tls= takes yes or no, not '" + value + "'";
      return false;
    }
    target->tls = value == "yes";
  } else if (key == "ca") {
    target->ca_file = value;
  } else if (key == "cert") {
    target->cert_file = value;
  } else if (key == "key") {
    target->key_file = value;
  } else if (key == "server-name") {
    target->server_name = value;
  } else if (key == "credentials") {
    target->credentials = value;
  } else {
    *error = "unknown setting '" + key +
             "' (known: tls, ca, cert, key, server-name, credentials)";
    return false;
  }
  return true;
}

bool ParseTarget(const std::string& line, FleetTarget* target, std::string* error) {
  const std::vector<std::string> words = Words(line);
  target->address = words[0];
  if (!tools::CheckHostPort(target->address, false, error)) return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.find('=') != std::string::npos) {
      if (!ApplySetting(word, target, error)) return false;
    } else if (i == 1) {
      if (!ValidName(word)) {
        *error = "the name '" + word + "' is not 1 to 64 letters, digits, '.', '_' or '-' "
                 "(not starting with '.')";
        return false;
      }
      target->name = word;
    } else {
      *error = "'" + word + "' is neither the name (which comes right after the address) "
               "nor a KEY=VALUE setting";
      return false;
    }
  }
  if (target->name.empty()) target->name = NameFromAddress(target->address);
  return true;
}

// Why the credentials file open on `fd` may not be used, or "": it must be
// a regular file of this user that nobody else may read or change, of at
// most 1 MiB (*size).
std::string CredentialsFileProblem(int fd, const std::string& path, std::size_t* size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::string("cannot be read: ") + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  if (info.st_uid != ::geteuid()) return "belongs to another user";
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("may be read or changed by others (mode ") + mode +
           "); allow only its owner: chmod 600 " + path;
  }
  if (info.st_size > kMaxCredentialsBytes) return "is larger than 1 MiB";
  *size = static_cast<std::size_t>(info.st_size);
  return {};
}

// Up to `size` bytes of `fd` into *text (less when the file shrank); why it
// failed, or "".
std::string ReadWhole(int fd, std::size_t size, std::string* text) {
  text->resize(size);
  std::size_t done = 0;
  while (done < text->size()) {
    const ssize_t got = ::read(fd, text->data() + done, text->size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  text->resize(done);
  return {};
}

// A password that is wiped when its last holder lets go.
std::shared_ptr<const std::string> SharedSecret(std::string&& secret) {
  return std::shared_ptr<std::string>(new std::string(std::move(secret)), [](std::string* held) {
    tools::WipeSecret(held);
    delete held;
  });
}

// "REF USER PASSWORD" from its first word at `start`: the password is all
// after the second separator. False when there is none.
bool ParseCredentialLine(const std::string& line, std::size_t start, std::string* ref,
                         FleetCredential* credential) {
  const std::size_t ref_end = line.find_first_of(" \t", start);
  const std::size_t user_start =
      ref_end == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", ref_end);
  const std::size_t user_end =
      user_start == std::string::npos ? std::string::npos : line.find_first_of(" \t", user_start);
  if (user_end == std::string::npos || user_end + 1 >= line.size()) return false;
  *ref = line.substr(start, ref_end - start);
  credential->user = line.substr(user_start, user_end - user_start);
  credential->password = SharedSecret(line.substr(user_end + 1));
  return true;
}

// The lines of the credentials file `path`; false with *error naming the
// first bad one. Every copy of a line is wiped.
bool ParseCredentials(const std::string& text, const std::string& path,
                      FleetCredentials* credentials, std::string* error) {
  credentials->clear();
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    ++number;
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') {
      tools::WipeSecret(&line);
      continue;
    }
    std::string ref;
    FleetCredential credential;
    const bool parsed = ParseCredentialLine(line, start, &ref, &credential);
    tools::WipeSecret(&line);
    const std::string where = "the credentials file " + path + " line " + std::to_string(number);
    if (!parsed) {
      *error = where + ": expected REF USER PASSWORD";
      return false;
    }
    if (!credentials->emplace(ref, std::move(credential)).second) {
      *error = where + ": '" + ref + "' is given twice";
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadFleetTargets(std::istream& in, const std::string& where,
                      std::vector<FleetTarget>* targets, std::string* error) {
  targets->clear();
  std::set<std::string> names;
  std::string line;
  bool too_long = false;
  std::size_t number = 1;
  const auto fail = [&](const std::string& why) {
    *error = where + " line " + std::to_string(number) + ": " + why;
    return false;
  };
  for (; tools::ReadBoundedLine(in, kMaxLineBytes, &line, &too_long) || too_long; ++number) {
    if (too_long) return fail("longer than 4096 bytes");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    if (targets->size() == kMaxTargets) return fail("more than 100000 targets");
    FleetTarget target;
    target.line = number;
    std::string why;
    if (!ParseTarget(line, &target, &why)) return fail(why);
    if (!names.insert(target.name).second) {
      return fail("the name '" + target.name + "' is taken by an earlier line");
    }
    targets->push_back(std::move(target));
  }
  if (in.bad()) {
    *error = "cannot read " + where;
    return false;
  }
  if (targets->empty()) {
    *error = where + " names no target";
    return false;
  }
  return true;
}

bool ReadFleetCredentials(const std::string& path, FleetCredentials* credentials,
                          std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot open the credentials file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  std::size_t size = 0;
  std::string why = CredentialsFileProblem(fd, path, &size);
  if (why.empty()) why = ReadWhole(fd, size, &text);
  ::close(fd);
  if (!why.empty()) {
    tools::WipeSecret(&text);
    *error = "the credentials file " + path + " " + why;
    return false;
  }
  const bool parsed = ParseCredentials(text, path, credentials, error);
  tools::WipeSecret(&text);
  return parsed;
}

}  // namespace tessadon::cli
