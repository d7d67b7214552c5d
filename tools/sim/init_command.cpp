#include <cstdio>
#include <iostream>

#include "common/file_io.h"
#include "common/secret_input.h"
#include "sim/commands.h"
#include "sim/credentials.h"

namespace tessadon::sim {
namespace {

namespace fs = std::filesystem;

// A password file wins over standard input, and the prompts are used when neither was chosen.
bool ReadPassword(const InitOptions& o, std::string* password, std::string* error) {
  if (!o.password_file.empty()) return tools::ReadSecretFile(o.password_file, password, error);
  if (o.password_stdin) return tools::ReadSecretLine(std::cin, password, error);
  std::string again;
  // The second prompt is skipped when the first fails, so error keeps the first reason.
  bool ok = tools::PromptSecret("Password for " + o.user + ": ", password, error) &&
            tools::PromptSecret("Same password again: ", &again, error);
  if (ok && again != *password) {
    *error = "the two passwords differ";
    ok = false;
  }
  tools::WipeSecret(&again);
  return ok;
}

}  // namespace

int RunInit(const InitOptions& o) {
  const fs::path dir = o.state_dir;
  const fs::path file = dir / "credentials";
  std::error_code ec;
  if (fs::exists(file, ec) && !o.force) {
    std::fprintf(stderr,
                 "tessadon-sim: %s already holds a user; add --force to replace it\n",
                 dir.c_str());
    return kExitFailure;
  }
  std::string password, error;
  if (!ReadPassword(o, &password, &error)) {
    std::fprintf(stderr, "tessadon-sim: cannot read the password: %s\n", error.c_str());
    return kExitFailure;
  }
  if (password.empty()) {
    std::fprintf(stderr, "tessadon-sim: the password is empty\n");
    return kExitUsage;
  }
  Credentials credentials;
  bool ok = MakeCredentials(o.user, password,
                            o.iterations > 0 ? o.iterations : kDefaultPasswordIterations,
                            &credentials, &error);
  tools::WipeSecret(&password);
  if (!ok) {
    std::fprintf(stderr, "tessadon-sim: %s\n", error.c_str());
    return kExitUsage;
  }
  if (!tools::MakeDirectories(dir, 0700, &error) || !SaveCredentials(file, credentials, &error)) {
    std::fprintf(stderr, "tessadon-sim: %s\n", error.c_str());
    return kExitFailure;
  }
  std::fprintf(stderr, "tessadon-sim: user \"%s\" set up in %s\n", o.user.c_str(), dir.c_str());
  return kExitOk;
}

}  // namespace tessadon::sim
