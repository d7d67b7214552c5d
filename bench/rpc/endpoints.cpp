/*
 * Finds out where the server listens and opens a channel to it: TakeEndpoints removes --endpoints
 * from argv and reads the named file, and ConnectedChannel turns one address into a channel that
 * is already up.
 */
#include "rpc/endpoints.h"

#include <chrono>
#include <fstream>

namespace tessadon_bench {

bool TakeEndpoints(int* argc, char** argv, Endpoints* endpoints, std::string* error) {
  std::string path;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--endpoints" && i + 1 < *argc) {
      // A later --endpoints replaces an earlier one.
      path = argv[++i];
    } else if (arg.rfind("--endpoints=", 0) == 0) {
      path = arg.substr(sizeof("--endpoints=") - 1);
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  if (path.empty()) {
    *error = "--endpoints FILE (the ready file of bench_server) is required";
    return false;
  }
  std::ifstream in(path);
  std::string kind, address;
  // Reads whitespace-separated pairs such as "grpc HOST:PORT"; other kinds are skipped, and both
  // grpc and tcp must turn up.
  while (in >> kind >> address) {
    if (kind == "grpc") endpoints->grpc = address;
    if (kind == "tcp") endpoints->tcp = address;
  }
  if (endpoints->grpc.empty() || endpoints->tcp.empty()) {
    *error = "no grpc and tcp lines in " + path;
    return false;
  }
  return true;
}

std::shared_ptr<grpc::Channel> ConnectedChannel(const std::string& target,
                                                const IntegerArgs& args, std::string* error) {
  grpc::ChannelArguments arguments;
  for (const auto& [name, value] : args) arguments.SetInt(name, value);
  auto channel =
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
  // Creating a channel does not connect it; this wait starts the connection and gives it ten
  // seconds.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    *error = "cannot connect to " + target;
    return nullptr;
  }
  return channel;
}

}  // namespace tessadon_bench
