#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "common/crypto/secret_input.h"
#include "sim/app/commands.h"
#include "common/auth/credentials.h"
#include "sim/state/state_store.h"

namespace tessadon::sim {
namespace {

namespace fs = std::filesystem;

bool ReadPassword(const InitOptions& o, std::string* password, std::string* error) {
  if (!o.password_file.empty()) return tools::ReadSecretFile(o.password_file, password, error);
  if (o.password_stdin) return tools::ReadSecretLine(std::cin, password, error);
  std::string again;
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
  std::string password, error;
  // An existing folder is taken (and checked for a user) before the password
  // is asked for; a new one is made only once there is a user to put in it.
  std::unique_ptr<StateStore> store;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    store = StateStore::Open(dir, StateStore::Access::kOwn, StoreLimits{}, &error);
    if (!store) {
      std::fprintf(stderr, "tessadon-sim: %s\n", error.c_str());
      return kExitFailure;
    }
    std::optional<tools::Credentials> existing;
    if (!o.force && !store->LoadCredentials(&existing, &error)) {
      std::fprintf(stderr, "tessadon-sim: %s: %s; add --force to replace it\n", dir.c_str(),
                   error.c_str());
      return kExitFailure;
    }
    if (existing) {
      std::fprintf(stderr, "tessadon-sim: %s already holds a user; add --force to replace it\n",
                   dir.c_str());
      return kExitFailure;
    }
  }
  if (!ReadPassword(o, &password, &error)) {
    std::fprintf(stderr, "tessadon-sim: cannot read the password: %s\n", error.c_str());
    return kExitFailure;
  }
  if (password.empty()) {
    std::fprintf(stderr, "tessadon-sim: the password is empty\n");
    return kExitUsage;
  }
  tools::Credentials credentials;
  bool ok = tools::MakeCredentials(o.user, password,
                            o.iterations > 0 ? o.iterations : tools::kDefaultPasswordIterations,
                            &credentials, &error);
  tools::WipeSecret(&password);
  if (!ok) {
    std::fprintf(stderr, "tessadon-sim: %s\n", error.c_str());
    return kExitUsage;
  }
  if (!store) store = StateStore::Open(dir, StateStore::Access::kOwn, StoreLimits{}, &error);
  if (!store || !store->SaveCredentials(credentials, &error)) {
    std::fprintf(stderr, "tessadon-sim: %s\n", error.c_str());
    return kExitFailure;
  }
  std::fprintf(stderr, "tessadon-sim: user \"%s\" set up in %s\n", o.user.c_str(), dir.c_str());
  return kExitOk;
}

}  // namespace tessadon::sim
