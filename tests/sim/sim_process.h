// tessadon-sim run as a child process for the simulator tests, and channels
// and logged-in stubs to it.
#ifndef TESSADON_TESTS_SIM_SIM_PROCESS_H_
#define TESSADON_TESTS_SIM_SIM_PROCESS_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gens/devmgt.grpc.pb.h"
#include "simulator_process.h"

namespace tessadon_test {

namespace pb = com::quorvel::tessadon::hisi;

// Every call of the suite carries a deadline.
class Deadline : public grpc::ClientContext {
 public:
  explicit Deadline(std::chrono::milliseconds within = std::chrono::seconds(20)) {
    set_deadline(std::chrono::system_clock::now() + within);
  }
};

std::string SimPath();

// `tessadon-sim init` for kSimUser/kSimPassword.
ChildResult InitState(const std::filesystem::path& state, std::vector<std::string> extra = {});

// A channel of its own connection, so that its peer (and session) is its own.
std::shared_ptr<grpc::Channel> OwnChannel(const std::string& target,
                                          std::shared_ptr<grpc::ChannelCredentials> credentials =
                                              grpc::InsecureChannelCredentials());

class SimProcess : public SimulatorProcess {
 public:
  explicit SimProcess(const std::filesystem::path& state, std::vector<std::string> extra = {})
      : SimulatorProcess(SimPath(), state, extra) {}
  // On `listen`, through `wrapper`, with `extra_env`: see SimulatorProcess.
  SimProcess(const std::filesystem::path& state, const std::string& listen,
             std::vector<std::string> flags, std::vector<std::string> wrapper = {},
             std::vector<std::string> extra_env = {})
      : SimulatorProcess(SimPath(), state, listen, flags, std::move(wrapper),
                         std::move(extra_env)) {}

  // A stub on a fresh connection, logged in when `login` is set.
  std::unique_ptr<pb::DeviceManagment::Stub> Client(bool login = true);
};

bool Login(pb::DeviceManagment::Stub* stub, const std::string& user = kSimUser,
           const std::string& password = kSimPassword);

// `tessadon-sim serve` on any address (a unix socket, a given port), run
// through `wrapper` when one is given (e.g. {"/usr/bin/prlimit",
// "--nofile=256:256", "--"}, which execs the simulator in its place), with
// `extra_env` added to its environment.
}  // namespace tessadon_test

#endif  // TESSADON_TESTS_SIM_SIM_PROCESS_H_
