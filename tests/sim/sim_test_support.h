// Shared pieces of the simulator tests: a logged-in simulator, the state
// report, and short call helpers.
#ifndef TESSADON_TESTS_SIM_SIM_TEST_SUPPORT_H_
#define TESSADON_TESTS_SIM_SIM_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "sim_process.h"

namespace tessadon_test {

// `tessadon-sim status` of the folder, parsed; null on any failure.
inline nlohmann::json StateOf(const std::filesystem::path& state) {
  ChildResult r = RunChild({SimPath(), "status", "--state", state.string()});
  if (r.exit_code != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// The raw SHA-256 of `bytes`, as upgrade requests carry it.
inline std::string Digest(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// An upgrade request for `content` with its right digest: a NEW file, or
// APPEND to one.
inline pb::UpgradeRequest UpgradeChunk(const std::string& name, const std::string& content,
                                       bool append, bool model = false) {
  pb::UpgradeRequest r;
  r.set_filename(name);
  r.set_binarycontent(content);
  r.set_sha256(Digest(content));
  r.set_fileop(append ? pb::UpgradeRequest::APPEND : pb::UpgradeRequest::NEW);
  r.set_modelresource(model);
  return r;
}

// A simulator over a fresh state folder with a user, and a logged-in stub.
class LoggedInSim : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> flags = {}) {
    ASSERT_EQ(InitState(state_.path()).exit_code, 0);
    sim_ = std::make_unique<SimProcess>(state_.path(), std::move(flags));
    ASSERT_TRUE(sim_->started()) << sim_->Log();
    stub_ = sim_->Client(true);
    ASSERT_NE(stub_, nullptr);
  }

  // Every simulator must also stop cleanly (and, under the sanitizers,
  // without a report).
  void TearDown() override {
    if (sim_ && sim_->started()) {
      EXPECT_EQ(sim_->Stop(), 0) << sim_->Log();
    }
  }

  // Calls a StatusResponse method; SUCCESS or FAILURE, or the gRPC code as
  // a failure of the test.
  template <typename Request>
  pb::Status Set(grpc::Status (pb::DeviceManagment::Stub::*method)(
                     grpc::ClientContext*, const Request&, pb::StatusResponse*),
                 const Request& request) {
    Deadline context;
    pb::StatusResponse response;
    grpc::Status status = (stub_.get()->*method)(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return status.ok() ? response.status() : pb::FAILURE;
  }

  template <typename Request, typename Response>
  grpc::Status Get(grpc::Status (pb::DeviceManagment::Stub::*method)(grpc::ClientContext*,
                                                                    const Request&, Response*),
                   const Request& request, Response* response) {
    Deadline context;
    return (stub_.get()->*method)(&context, request, response);
  }

  TempDir state_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<pb::DeviceManagment::Stub> stub_;
};

using Stub = pb::DeviceManagment::Stub;

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_SIM_SIM_TEST_SUPPORT_H_
