// The subcommands of tessadon-sim. Each returns the process exit code.
#pragma once

#include <string>

#include "sim/app/serve_options.h"

namespace tessadon::sim {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the work could not be done (files, ports, TLS)
constexpr int kExitUsage = 2;    // the command line or config file is wrong

struct InitOptions {
  std::string state_dir;
  std::string user;
  std::string password_file;
  bool password_stdin = false;
  int iterations = 0;
  bool force = false;
};

int RunInit(const InitOptions& options);
int RunServe(const ServeOptions& options);
int RunStatus(const std::string& state_dir);

}  // namespace tessadon::sim
