// grpcurl's habits: request metadata (-H) on every call of a run, the
// login's and server reflection's too; -v; the schema from a descriptor set
// file or the device's server reflection; --emit-defaults. A recording
// server in this process shows what went over the wire.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace tessadon_test {
namespace {

using nlohmann::json;

// Ends in a slash, so that appending a method name gives the full path of a call.
constexpr const char* kStatusPath = "/com.quorvel.tessadon.hisi.DeviceManagment/";

// Answers login and rotate_video with StatusResponse{SUCCESS}, with a
// response header and a binary trailer, and anything else with
// UNIMPLEMENTED; keeps each call's path and request metadata.
class RecordingDevice : public grpc::CallbackGenericService {
 public:
  struct Call {
    std::string method;
    // A multimap because request metadata may repeat a name. Names travel in lower case, so look
    // them up that way.
    std::multimap<std::string, std::string> headers;
  };

  // Port 0 lets the system choose a free one. The number is filled in by BuildAndStart, so the
  // target can only be put together after it. The generic service needs no generated code: calls
  // reach CreateReactor by their path.
  RecordingDevice() {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
    target_ = "127.0.0.1:" + std::to_string(port);
  }
  // Shutdown waits for calls still running, so no gRPC thread touches the mutex or the list once
  // the members are destroyed.
  ~RecordingDevice() override { server_->Shutdown(); }

  const std::string& target() const { return target_; }
  // Returns a copy made under the lock, since gRPC's threads may add calls while a test reads.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // Runs on gRPC's threads for each incoming call. The call is recorded before any answer is sent,
  // so a client that has seen its reply is sure to be in calls(), and refused calls are recorded
  // too.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    Call call{context->method(), {}};
    // The names and values are views without a terminating zero that belong to the call. Copying
    // them by length keeps zero bytes in binary values and lets them outlive the call.
    for (const auto& [name, value] : context->client_metadata()) {
      call.headers.emplace(std::string(name.data(), name.size()),
                           std::string(value.data(), value.size()));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
    }
    const bool answered = call.method == std::string(kStatusPath) + "login" ||
                          call.method == std::string(kStatusPath) + "rotate_video";
    // The reactor owns itself: OnDone deletes it when gRPC has finished with the call.
    return new Reactor(context, answered);
  }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    // A refused call finishes at once, without reading its request. An answered one sets its
    // metadata before anything is written, because headers can't be added once they are sent, and
    // then starts the read that continues in OnReadDone.
    Reactor(grpc::GenericCallbackServerContext* context, bool answered) {
      if (!answered) {
        Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
        return;
      }
      context->AddInitialMetadata("x-served-by", "recorder");
      context->AddTrailingMetadata("x-trailer-bin", std::string("\x00\xff", 2));
      StartRead(&request_);
    }
    // ok is false when the client closed its side without sending a message.
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
        return;
      }
      // StatusResponse on the wire: 08 is the tag of field 1 as a varint and 00 its value. The
      // length is given because a C string would end before the zero.
      const std::string status_success("\x08\x00", 2);
      grpc::Slice slice(status_success);
      reply_ = grpc::ByteBuffer(&slice, 1);
      // Sends the headers, the reply and the trailers in one step. The write completes later, so
      // the buffer must be a member and not a local variable.
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    }
    // The last callback of a call; nothing may use the reactor after it.
    void OnDone() override { delete this; }

   private:
    // Must stay valid until OnReadDone, as the read fills it in the background. Its content isn't
    // examined.
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
  };

  // Guards calls_, which gRPC's threads fill and the test's thread reads.
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::unique_ptr<grpc::Server> server_;
  std::string target_;
};

// Gives a marker for a missing header instead of throwing, so that the failed comparison shows
// plainly what was absent.
std::string HeaderOf(const RecordingDevice::Call& call, const std::string& name) {
  const auto found = call.headers.find(name);
  return found == call.headers.end() ? "(absent)" : found->second;
}

TEST(CliHabits, HeadersGoWithEveryCallOfTheRunAndVerboseShowsTheExchange) {
  RecordingDevice device;
  // --user makes the run log in first, so one command produces two calls. The two header options
  // also cover the short and the long spelling, capital letters in a name, and a binary value.
  ChildResult result = RunCli({"--target", device.target(), "--user", kUser, "-H",
                               "X-Trace: abc 1", "--header", "x-blob-bin: AP8=", "-v",
                               "rotate_video", "180"},
                              {std::string("TESSADON_PASSWORD=") + kPassword});
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
  const std::vector<RecordingDevice::Call> calls = device.calls();
  // Stops the test here if the count is wrong, because the list is indexed next.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, std::string(kStatusPath) + "login");
  EXPECT_EQ(calls[1].method, std::string(kStatusPath) + "rotate_video");
  for (const RecordingDevice::Call& call : calls) {
    EXPECT_EQ(HeaderOf(call, "x-trace"), "abc 1") << call.method;
    // AP8= is base64 for the bytes 00 ff. Receiving those two bytes shows that the client decoded
    // the option's text before handing it to gRPC.
    EXPECT_EQ(HeaderOf(call, "x-blob-bin"), std::string("\x00\xff", 2)) << call.method;
  }
  // Both calls, each with what went and came back; binary values in base64.
  for (const char* part :
       {"tessadon: call /com.quorvel.tessadon.hisi.DeviceManagment/login\n",
        "tessadon: call /com.quorvel.tessadon.hisi.DeviceManagment/rotate_video\n",
        "request headers:\n  x-trace: abc 1\n  x-blob-bin: AP8=\n",
        "response headers:\n  x-served-by: recorder\n",
        "response trailers:\n  x-trailer-bin: AP8=\n", "status: OK after "}) {
    // Each part is looked for on its own, and the status text stops before the elapsed time, which
    // varies from run to run.
    EXPECT_NE(result.err.find(part), std::string::npos) << part << "\n" << result.err;
  }
  // The exchange goes to standard error only, so output piped to another program stays the plain
  // reply.
  EXPECT_EQ(result.out.find("x-served-by"), std::string::npos) << result.out;

  // A failed call is shown too; without -v nothing of it is.
  ChildResult failed = RunCli({"--target", device.target(), "-v", "get_device_info"});
  // UNIMPLEMENTED is 12, so the exit code is 76. Without --user there is no login, and the failed
  // call is the only one.
  EXPECT_EQ(failed.exit_code, 64 + 12) << Describe(failed);
  EXPECT_NE(failed.err.find("response trailers: (none)\nstatus: UNIMPLEMENTED after "),
            std::string::npos)
      << failed.err;
  ChildResult quiet = RunCli({"--target", device.target(), "rotate_video", "180"});
  EXPECT_EQ(quiet.err.find("request headers"), std::string::npos) << quiet.err;
}

// v1 first, v1alpha when v1 is not served, with the run's headers.
TEST(CliHabits, ReflectionFallsBackToV1AlphaWhenV1IsNotServed) {
  RecordingDevice device;
  ChildResult result =
      RunCli({"--target", device.target(), "-H", "x-trace: r", "describe", "--reflect"});
  EXPECT_EQ(result.exit_code, 64 + 12) << Describe(result);
  EXPECT_NE(result.err.find("server reflection failed: UNIMPLEMENTED"), std::string::npos)
      << result.err;
  const std::vector<RecordingDevice::Call> calls = device.calls();
  // Exactly two: one attempt for each reflection version and no further retry after both were
  // refused.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo");
  EXPECT_EQ(calls[1].method, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo");
  for (const RecordingDevice::Call& call : calls) EXPECT_EQ(HeaderOf(call, "x-trace"), "r");
}

// The simulator serves the descriptor set built into the client: the two
// sources read the same, comments and all.
TEST(CliHabits, DescribeOverReflectionMatchesTheBuiltInSchema) {
  SimDevice device;
  // Covers the whole schema, single messages, services and methods, as text and as JSON. Each
  // command runs twice, once as it stands and once with the reflection options added, and the two
  // outputs must be identical.
  const std::vector<std::vector<std::string>> commands = {
      {"describe"},
      {"describe", "RotationMessage"},
      {"describe", "DeviceManagment"},
      {"--json", "describe", "post_plate_info"},
      {"--json", "describe", "BasicPlateInfo"},
      {"--json", "list"},
      {"template", "set_device_network"},
  };
  for (const std::vector<std::string>& command : commands) {
    ChildResult built_in = RunCli(command);
    std::vector<std::string> reflected_args = command;
    reflected_args.insert(reflected_args.end(), {"--reflect", "--target", device.target()});
    ChildResult reflected = RunCli(reflected_args);
    ASSERT_EQ(reflected.exit_code, 0) << command.back() << ": " << Describe(reflected);
    EXPECT_EQ(reflected.out, built_in.out) << command.back();
  }
  ChildResult rotation =
      RunCli({"describe", "RotationMessage", "--reflect", "--target", device.target()});
  // rfind with position 0 matches only at the start of the text. It proves that comments came over
  // reflection, which equal but uncommented outputs above would not.
  EXPECT_EQ(rotation.out.rfind("// Rotation of the video image.", 0), 0u) << rotation.out;

  SimDevice without({"--no-reflection"});
  ChildResult refused = RunCli({"--target", without.target(), "list", "--reflect"});
  EXPECT_EQ(refused.exit_code, 64 + 12) << Describe(refused);
}

// A descriptor set as protoc writes it: imports first, the services in the
// last file; comments only with --include_source_info.
TEST(CliHabits, ProtosetFilesAreReadWithTheirImportsAndComments) {
  TempDir dir;
  // Sky lives in the imported file and the service in the other, so reading Weather's method
  // requires the import to be resolved.
  WriteFile(dir.path() / "kinds.proto",
            "syntax = \"proto3\";\npackage other;\n// A colour of the sky.\n"
            "message Sky { string colour = 1; }\n");
  WriteFile(dir.path() / "weather.proto",
            "syntax = \"proto3\";\npackage other;\nimport \"kinds.proto\";\n"
            "// Asks about the weather.\nservice Weather {\n"
            "  // Today's sky.\n  rpc today(Sky) returns (Sky);\n}\n");
  const std::string set = (dir.path() / "weather.protoset").string();
  const std::string bare = (dir.path() / "bare.protoset").string();
  const std::string protoc = std::string(TESSADON_PROTOC_PATH) + " -I" + dir.path().string();
  // The two sets differ only in the source information, the part of a descriptor that carries
  // comments.
  ASSERT_EQ(std::system((protoc + " --include_imports --include_source_info --descriptor_set_out=" +
                         set + " weather.proto")
                            .c_str()),
            0);
  ASSERT_EQ(std::system((protoc + " --include_imports --descriptor_set_out=" + bare +
                         " weather.proto")
                            .c_str()),
            0);

  ChildResult list = RunCli({"list", "--protoset", set});
  EXPECT_EQ(list.exit_code, 0) << Describe(list);
  EXPECT_EQ(list.out, "Weather/today(Sky) returns (Sky)\n");
  ChildResult service = RunCli({"describe", "Weather", "--protoset", set});
  EXPECT_EQ(service.out.rfind("// Asks about the weather.\nservice Weather  (other.Weather)\n", 0),
            0u)
      << service.out;
  EXPECT_NE(service.out.find("// Today's sky."), std::string::npos) << service.out;
  ChildResult sky = RunCli({"describe", "Sky", "--protoset", bare});
  // Without source information the text starts directly with the message line: missing comments
  // are left out, not reported as an error.
  EXPECT_EQ(sky.out.rfind("message Sky  (other.Sky)\n", 0), 0u) << sky.out;
  // The request type comes from the import, and the template shows its one string field as an
  // empty text.
  EXPECT_EQ(json::parse(RunCli({"template", "today", "--protoset", set}).out), json::parse(R"({"colour":""})"));

  // The schema built in has its comments: the same file again.
  ChildResult ours = RunCli({"describe", "RotationMessage", "--protoset", TESSADON_PROTOSET_PATH});
  EXPECT_EQ(ours.out, RunCli({"describe", "RotationMessage"}).out);

  WriteFile(dir.path() / "damaged.protoset", "\xff\xff not a descriptor set");
  ChildResult damaged =
      RunCli({"list", "--protoset", (dir.path() / "damaged.protoset").string()});
  // An unreadable file is a local error with exit code 1, while naming two schema sources at once,
  // as in the last check, is a usage error with 2.
  EXPECT_EQ(damaged.exit_code, 1) << Describe(damaged);
  EXPECT_NE(damaged.err.find("is not a FileDescriptorSet"), std::string::npos) << damaged.err;
  EXPECT_EQ(RunCli({"list", "--protoset", set, "--reflect"}).exit_code, 2);
}

TEST(CliHabits, EmitDefaultsPrintsTheFieldsAtTheirDefaults) {
  SimDevice device;
  const json plain = json::parse(RunCli({"--target", device.target(), "--json",
                                         "get_device_info"}).out);
  const json full = json::parse(RunCli({"--target", device.target(), "--json", "--emit-defaults",
                                        "get_device_info"}).out);
  // JSON output normally leaves out a field at its default. With --emit-defaults the same field
  // appears as an empty text, and fields that have a value stay as they were.
  EXPECT_FALSE(plain.contains("attr0")) << plain;
  EXPECT_EQ(full["attr0"], "") << full;
  EXPECT_EQ(full["devicename"], plain["devicename"]);
}

}  // namespace
}  // namespace tessadon_test
