// tessadon-sim run as a child process on a free loopback port, over a state
// folder of its own, and channels to it.
#ifndef TESSADON_TESTS_SIM_SIM_PROCESS_H_
#define TESSADON_TESTS_SIM_SIM_PROCESS_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "gens/devmgt.grpc.pb.h"

namespace tessadon_test {

namespace pb = com::quorvel::tessadon::hisi;

constexpr const char* kUser = "operator";
constexpr const char* kPassword = "correct horse 7";

// Every call of the suite carries a deadline.
class Deadline : public grpc::ClientContext {
 public:
  explicit Deadline(std::chrono::milliseconds within = std::chrono::seconds(20)) {
    set_deadline(std::chrono::system_clock::now() + within);
  }
};

std::string SimPath();

// `tessadon-sim init` for kUser/kPassword with a small iteration count.
ChildResult InitState(const std::filesystem::path& state, std::vector<std::string> extra = {});

// A channel of its own connection, so that its peer (and session) is its own.
std::shared_ptr<grpc::Channel> OwnChannel(const std::string& target,
                                          std::shared_ptr<grpc::ChannelCredentials> credentials =
                                              grpc::InsecureChannelCredentials());

class SimProcess {
 public:
  // Starts `serve` on 127.0.0.1:0 over `state` with `extra` flags. started()
  // is false when no ready file appeared; Stderr() then says why.
  SimProcess(const std::filesystem::path& state, std::vector<std::string> extra = {});

  bool started() const { return !target_.empty(); }
  const std::string& target() const { return target_; }
  ChildProcess& process() { return *child_; }
  std::string Stderr() const { return child_->Stderr(); }

  // A stub on a fresh connection, logged in when `login` is set.
  std::unique_ptr<pb::DeviceManagment::Stub> Client(bool login = true);
  // SIGTERM and the exit code (-1 when it did not end within 20 s).
  int Stop();

 private:
  TempDir run_dir_;
  std::unique_ptr<ChildProcess> child_;
  std::string target_;
};

bool Login(pb::DeviceManagment::Stub* stub, const std::string& user = kUser,
           const std::string& password = kPassword);

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_SIM_SIM_PROCESS_H_
