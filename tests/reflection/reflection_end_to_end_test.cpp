// Both servers through the reflection protocol, as a reflection client
// uses it: list, describe, and a call built from the returned descriptors.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "reflection/reflection_service.h"
#include "reflection_client.h"

namespace tessadon_test {
namespace {

namespace gpb = google::protobuf;

constexpr char kPackage[] = "com.quorvel.tessadon.hisi";
constexpr char kV1[] = "grpc.reflection.v1.ServerReflection";
constexpr char kV1Alpha[] = "grpc.reflection.v1alpha.ServerReflection";

// Qualified("UserMessage") is "com.quorvel.tessadon.hisi.UserMessage", with no leading dot, the
// form that descriptor full names take.
std::string Qualified(const std::string& name) { return std::string(kPackage) + "." + name; }

// The files of a file_descriptor_response in a pool, imports first, as a
// reflection client builds them.
class ReturnedFiles {
 public:
  // The response is walked from its end because the requested file comes first and its imports
  // after it, and BuildFile fails on a file whose imports are not yet in the pool.
  explicit ReturnedFiles(const v1::ServerReflectionResponse& response) {
    const auto& files = response.file_descriptor_response().file_descriptor_proto();
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      gpb::FileDescriptorProto proto;
      EXPECT_TRUE(proto.ParseFromString(*it));
      // A file sent twice is built once, though its name is recorded each time.
      if (pool_.FindFileByName(proto.name()) == nullptr) {
        EXPECT_NE(pool_.BuildFile(proto), nullptr) << proto.name();
      }
      names_.push_back(proto.name());
    }
    // Names were collected back to front; turning them round makes names().front() the first file
    // of the response.
    std::reverse(names_.begin(), names_.end());
  }
  const gpb::DescriptorPool& pool() const { return pool_; }
  // In the order returned.
  const std::vector<std::string>& names() const { return names_; }

 private:
  // Owns every descriptor found through pool(), so those pointers are valid only while this object
  // lives.
  gpb::DescriptorPool pool_;
  std::vector<std::string> names_;
};

using Case = std::tuple<Tool, Version>;

// Each test runs for every pair of tool and version. The server of a tool is shared by all of
// them, so a test must leave it able to serve the next one.
class ReflectionTest : public ::testing::TestWithParam<Case> {
 protected:
  // Destroys the shared servers when the suite ends instead of leaving them to static destruction
  // at exit.
  static void TearDownTestSuite() { servers().clear(); }

  // One server of each tool for the suite.
  static Server& Running(Tool tool) {
    // The lookup inserts a null entry on first use, so a server starts only when a test needs it.
    // One that failed to start is kept as well, and later tests then see started() return false
    // instead of a new attempt.
    auto& server = servers()[tool];
    if (server == nullptr) server = std::make_unique<Server>(tool);
    return *server;
  }

  Tool tool() const { return std::get<0>(GetParam()); }
  Version version() const { return std::get<1>(GetParam()); }

  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is only
  // recorded here; callers still have to check the status and the number of responses.
  Exchange AskServer(const std::vector<v1::ServerReflectionRequest>& requests) {
    Server& server = Running(tool());
    EXPECT_TRUE(server.started()) << server.Log();
    return Ask(server.Channel(), version(), requests);
  }

 private:
  static std::map<Tool, std::unique_ptr<Server>>& servers() {
    static std::map<Tool, std::unique_ptr<Server>> running;
    return running;
  }
};

TEST_P(ReflectionTest, ListsTheServedServiceAndBothReflectionServices) {
  Exchange exchange = AskServer({ListServices()});
  ASSERT_TRUE(exchange.status.ok()) << exchange.status.error_message();
  ASSERT_EQ(exchange.responses.size(), 1u);
  // A set makes the order of the listing irrelevant. It would also hide a repeated name, which the
  // checks for a service_size of 3 in later tests would catch.
  std::set<std::string> names;
  for (const auto& service : exchange.responses[0].list_services_response().service())
    names.insert(service.name());
  EXPECT_EQ(names, (std::set<std::string>{Running(tool()).served_service(), kV1, kV1Alpha}));
}

// `describe METHOD`: the file of the method's service, and the method with
// its types in it.
TEST_P(ReflectionTest, DescribesAMethodFromTheFileOfItsService) {
  struct Method {
    std::string name, input, output;
  };
  const Method method = tool() == Tool::kSim
                            ? Method{"login", "UserMessage", "StatusResponse"}
                            : Method{"post_plate_info", "PlateInfoRequest", "StatusResponse"};
  const std::string service = Running(tool()).served_service();
  // Asks once by the service and once by the method's full name; both answers must bring a file
  // set from which the method can be resolved.
  Exchange exchange = AskServer({FileOfSymbol(service), FileOfSymbol(service + "." + method.name)});
  ASSERT_TRUE(exchange.status.ok()) << exchange.status.error_message();
  ASSERT_EQ(exchange.responses.size(), 2u);
  for (const auto& response : exchange.responses) {
    ASSERT_TRUE(response.has_file_descriptor_response())
        << response.error_response().error_message();
    ReturnedFiles files(response);
    const gpb::MethodDescriptor* found = files.pool().FindMethodByName(service + "." + method.name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->input_type()->full_name(), Qualified(method.input));
    EXPECT_EQ(found->output_type()->full_name(), Qualified(method.output));
    EXPECT_FALSE(found->client_streaming() || found->server_streaming());
  }
}

TEST_P(ReflectionTest, ResolvesFilesBySymbolAndByName) {
  // The table is the same for both tools: the simulator must also resolve a DeviceCommunication
  // method, although it serves DeviceManagment. A package and a mere prefix of one count as
  // symbols too.
  const std::vector<std::pair<std::string, std::string>> symbol_file = {
      {kPackage, "devmgt.proto"},
      {"com.quorvel", "devmgt.proto"},
      {Qualified("UserMessage"), "devmgt.proto"},
      {Qualified("Status"), "devmgt.proto"},
      {Qualified("RotationMessage.RotationE"), "devmgt.proto"},
      {Qualified("RotationMessage.ROTATION_O"), "devmgt.proto"},
      {Qualified("UserMessage.password"), "devmgt.proto"},
      {Qualified("DeviceCommunication.post_plate_info"), "devmgt.proto"},
      {kV1, "grpc/reflection/v1/reflection.proto"},
      {kV1Alpha, "grpc/reflection/v1alpha/reflection.proto"},
      {"grpc.reflection.v1.ServerReflectionRequest", "grpc/reflection/v1/reflection.proto"},
      {"grpc.reflection.v1alpha.ErrorResponse", "grpc/reflection/v1alpha/reflection.proto"},
  };
  std::vector<v1::ServerReflectionRequest> requests;
  for (const auto& [symbol, file] : symbol_file) requests.push_back(FileOfSymbol(symbol));
  // The second half asks for the same files by name, in the same order, so the 12 rows give 24
  // requests.
  for (const auto& [symbol, file] : symbol_file) requests.push_back(FileByName(file));
  Exchange exchange = AskServer(requests);
  ASSERT_TRUE(exchange.status.ok()) << exchange.status.error_message();
  ASSERT_EQ(exchange.responses.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The remainder leads back to the row for either half: request 13 asks by name for the file of
    // row 13 % 12 = 1.
    const auto& [symbol, file] = symbol_file[i % symbol_file.size()];
    const auto& response = exchange.responses[i];
    ASSERT_TRUE(response.has_file_descriptor_response())
        << symbol << ": " << response.error_response().error_message();
    ReturnedFiles files(response);
    ASSERT_FALSE(files.names().empty());
    // The requested file has to lead the response, ahead of its imports.
    EXPECT_EQ(files.names().front(), file) << symbol;
    // The server must echo the request it answers. Comparing bytes also covers v1alpha, whose
    // answers were converted to v1 by AskWith.
    EXPECT_EQ(response.original_request().SerializeAsString(), requests[i].SerializeAsString());
  }
}

TEST_P(ReflectionTest, AnswersUnknownNamesWithErrorsAndGoesOn) {
  // One byte over the limit, the shortest name that must be refused for its length.
  const std::string too_long(tessadon::reflection::kMaxNameBytes + 1, 'x');
  // These errors travel inside the responses while the stream itself ends with OK. "UserMessage"
  // without its package is not found because lookups take full names only, and the last case sets
  // no kind of request at all.
  const std::vector<std::pair<v1::ServerReflectionRequest, grpc::StatusCode>> cases = {
      {FileOfSymbol(Qualified("NoSuchMessage")), grpc::StatusCode::NOT_FOUND},
      {FileOfSymbol("UserMessage"), grpc::StatusCode::NOT_FOUND},
      {FileOfSymbol(""), grpc::StatusCode::NOT_FOUND},
      {FileByName("no/such.proto"), grpc::StatusCode::NOT_FOUND},
      {FileOfExtension(Qualified("UserMessage"), 100), grpc::StatusCode::NOT_FOUND},
      {ExtensionNumbersOf(Qualified("NoSuchMessage")), grpc::StatusCode::NOT_FOUND},
      {ExtensionNumbersOf(Qualified("Status")), grpc::StatusCode::NOT_FOUND},
      {FileOfSymbol(too_long), grpc::StatusCode::INVALID_ARGUMENT},
      {FileByName(too_long), grpc::StatusCode::INVALID_ARGUMENT},
      {v1::ServerReflectionRequest(), grpc::StatusCode::INVALID_ARGUMENT},
  };
  std::vector<v1::ServerReflectionRequest> requests;
  for (const auto& [request, code] : cases) requests.push_back(request);
  // A valid request after all the bad ones shows that the stream still works. It has no row in
  // cases, so its answer is read from the back.
  requests.push_back(ExtensionNumbersOf(Qualified("UserMessage")));
  Exchange exchange = AskServer(requests);
  ASSERT_TRUE(exchange.status.ok()) << exchange.status.error_message();
  ASSERT_EQ(exchange.responses.size(), requests.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& response = exchange.responses[i];
    ASSERT_TRUE(response.has_error_response()) << i;
    // error_code is a plain integer in the protocol and holds the number of a gRPC status code.
    EXPECT_EQ(response.error_response().error_code(), static_cast<int>(cases[i].second)) << i;
    EXPECT_FALSE(response.error_response().error_message().empty());
  }
  // A message type without extensions has none.
  const auto& numbers = exchange.responses.back();
  ASSERT_TRUE(numbers.has_all_extension_numbers_response());
  EXPECT_EQ(numbers.all_extension_numbers_response().base_type_name(), Qualified("UserMessage"));
  EXPECT_EQ(numbers.all_extension_numbers_response().extension_number_size(), 0);
}

// Many requests on one stream, huge names and unknown fields: each is
// answered, nothing unread comes back, and the server serves on.
TEST_P(ReflectionTest, HostileStreamIsAnsweredRequestByRequest) {
  const std::string marker = "unread-field-marker";
  // Field 99, a string: unknown to the server.
  std::string unknown = "\x9a\x06";
  // The two bytes already there are the tag, (99 << 3) | 2 = 794, written as the varint 9a 06. The
  // length follows as one byte, which is enough because the marker's 19 characters are below 128.
  unknown += static_cast<char>(marker.size());
  unknown += marker;
  v1::ServerReflectionRequest with_unknown;
  // Appending bytes to a serialized message adds fields to it. The parser keeps the unknown one
  // and writes it out again, which is how the marker gets through Ask to the server.
  ASSERT_TRUE(with_unknown.ParseFromString(FileOfSymbol(kV1).SerializeAsString() + unknown));
  v1::ServerReflectionRequest only_unknown;
  // This parses without error but sets no kind of request, hence the INVALID_ARGUMENT expected
  // below.
  ASSERT_TRUE(only_unknown.ParseFromString(unknown));
  // A name of 1 MiB, below gRPC's default receive limit of 4 MiB.
  const v1::ServerReflectionRequest huge = FileOfSymbol(std::string(1 << 20, 'y'));

  std::vector<v1::ServerReflectionRequest> requests;
  // 600 rounds of four make 2400 requests, with the huge name in 12 of them (i = 0, 50, up to
  // 550). The order within a round is what the switch on i % 4 relies on.
  for (int i = 0; i < 600; ++i) {
    requests.push_back(with_unknown);
    requests.push_back(only_unknown);
    requests.push_back(i % 50 == 0 ? huge : FileOfSymbol(Qualified("Nope") + std::to_string(i)));
    requests.push_back(ListServices());
  }
  Exchange exchange = AskServer(requests);
  ASSERT_TRUE(exchange.status.ok()) << exchange.status.error_message();
  ASSERT_EQ(exchange.responses.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& response = exchange.responses[i];
    // The marker must not appear anywhere in the answer, including the echoed original request.
    EXPECT_EQ(response.SerializeAsString().find(marker), std::string::npos) << i;
    switch (i % 4) {
      case 0:
        EXPECT_TRUE(response.has_file_descriptor_response()) << i;
        break;
      case 1:
        EXPECT_EQ(response.error_response().error_code(),
                  static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));
        break;
      // Covers both the unknown names and the huge one, so only the presence of an error is
      // checked and not its code.
      case 2:
        EXPECT_TRUE(response.has_error_response()) << i;
        break;
      case 3:
        EXPECT_EQ(response.list_services_response().service_size(), 3) << i;
        break;
    }
    // Stops at the first bad answer so that one fault does not print thousands of failures.
    if (::testing::Test::HasFailure()) break;
  }
  // A new stream on a new channel shows that the server outlived the load, not just that the first
  // stream ended well.
  Exchange after = AskServer({ListServices()});
  EXPECT_TRUE(after.status.ok());
}

// In the second sample the length byte 10 announces 16 bytes and only two follow; its literal is
// split because the escape would otherwise swallow "ab" as hex digits. In the third, 0f is field 1
// with wire type 7.
TEST_P(ReflectionTest, RequestsThatDoNotParseAreRefusedAndTheStreamGoesOn) {
  // Field 1 (a string) holding bytes that are not UTF-8, a truncated field,
  // and a wire type that does not exist.
  const std::vector<std::string> junk = {std::string("\x0a\x02\xff\xfe", 4), "\x0a\x10" "ab",
                                         "\x0f\x01"};
  // Each bad request is followed by a valid listing, so answers at even positions must be errors
  // and those at odd positions must list three services.
  std::vector<std::string> requests;
  for (const std::string& bad : junk) {
    requests.push_back(bad);
    requests.push_back(ListServices().SerializeAsString());
  }
  // AskServer takes message objects, which cannot hold bytes that fail to parse, so the server is
  // fetched here and asked through AskBytes.
  Server& server = Running(tool());
  ASSERT_TRUE(server.started()) << server.Log();
  Exchange exchange = AskBytes(server.Channel(), version(), requests);
  EXPECT_TRUE(exchange.status.ok()) << exchange.status.error_message();
  ASSERT_EQ(exchange.responses.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); i += 2) {
    EXPECT_EQ(exchange.responses[i].error_response().error_code(),
              static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT))
        << i;
    EXPECT_EQ(exchange.responses[i + 1].list_services_response().service_size(), 3) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(BothServersBothVersions, ReflectionTest,
                         ::testing::Combine(::testing::Values(Tool::kSim, Tool::kListen),
                                            ::testing::Values(Version::kV1, Version::kV1Alpha)),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Gives names such as sim_v1 and listen_v1alpha. They must be unique
                           // and may hold only letters, digits and underscores.
                           return std::string(ToolName(std::get<0>(info.param))) + "_" +
                                  VersionName(std::get<1>(info.param));
                         });

// What a reflection client does to call a method it knows only by name:
// the request built from the returned descriptors, sent as bytes.
TEST(ReflectionCallTest, CallBuiltFromReturnedDescriptorsLogsIn) {
  Server sim(Tool::kSim);
  ASSERT_TRUE(sim.started()) << sim.Log();
  auto channel = sim.Channel();
  const std::string service = sim.served_service();
  Exchange exchange = Ask(channel, Version::kV1, {FileOfSymbol(service + ".login")});
  ASSERT_EQ(exchange.responses.size(), 1u);
  // Must stay alive to the end of the test: the factory and both dynamic messages below use
  // descriptors owned by its pool.
  ReturnedFiles files(exchange.responses[0]);
  const gpb::MethodDescriptor* login = files.pool().FindMethodByName(service + ".login");
  ASSERT_NE(login, nullptr);

  // The factory owns the prototypes and must outlive messages made from them. Declaring it before
  // request and reply has them destroyed first.
  gpb::DynamicMessageFactory factory(&files.pool());
  std::unique_ptr<gpb::Message> request(factory.GetPrototype(login->input_type())->New());
  const gpb::Reflection* fields = request->GetReflection();
  fields->SetString(request.get(), login->input_type()->FindFieldByName("username"), kSimUser);
  fields->SetString(request.get(), login->input_type()->FindFieldByName("password"), kSimPassword);
  const std::string bytes = request->SerializeAsString();

  // The generic stub takes the method as a path and the messages as raw buffers, so the call needs
  // no generated code for the service.
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::Slice slice(bytes);
  grpc::ByteBuffer sent(&slice, 1), received;
  // UnaryCall returns at once and reports through a callback on another thread. The promise turns
  // that into a wait, which also keeps context, sent and received alive until the call is over.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/" + service + "/" + login->name(), grpc::StubOptions(), &sent,
                 &received, [&done](grpc::Status status) { done.set_value(status); });
  // The deadline of 30 seconds bounds this wait, since an expired call also runs the callback.
  const grpc::Status status = done.get_future().get();
  ASSERT_TRUE(status.ok()) << status.error_message();
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(received.Dump(&slices).ok());
  std::string answer;
  for (const grpc::Slice& s : slices)
    answer.append(reinterpret_cast<const char*>(s.begin()), s.size());

  std::unique_ptr<gpb::Message> reply(factory.GetPrototype(login->output_type())->New());
  ASSERT_TRUE(reply->ParseFromString(answer));
  const gpb::FieldDescriptor* status_field = login->output_type()->FindFieldByName("status");
  ASSERT_NE(status_field, nullptr);
  // The enum value is compared by the name in the returned descriptor, so the test does not depend
  // on its number.
  EXPECT_EQ(reply->GetReflection()->GetEnum(*reply, status_field)->name(), "SUCCESS");
}

TEST(ReflectionSwitchTest, NoReflectionAnswersUnimplemented) {
  TempDir dir;
  const auto config = dir.path() / "serve.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before any server reads it.
  std::ofstream(config) << R"({"no-reflection": true})";
  // The simulator is switched both by flag and by config file, the listener by flag only.
  const std::vector<std::pair<Tool, std::vector<std::string>>> cases = {
      {Tool::kSim, {"--no-reflection"}},
      {Tool::kSim, {"--config", config.string()}},
      {Tool::kListen, {"--no-reflection"}},
  };
  for (const auto& [tool, flags] : cases) {
    // A fresh server for each case, since the flags are given when the process starts.
    Server server(tool, flags);
    ASSERT_TRUE(server.started()) << server.Log();
    for (Version version : {Version::kV1, Version::kV1Alpha}) {
      Exchange exchange = Ask(server.Channel(), version, {ListServices()});
      // UNIMPLEMENTED is gRPC's own answer for a service that is not registered. The first read
      // then fails, so Ask returns the status with no responses.
      EXPECT_EQ(exchange.status.error_code(), grpc::StatusCode::UNIMPLEMENTED)
          << ToolName(tool) << " " << flags.back() << " " << VersionName(version);
      EXPECT_TRUE(exchange.responses.empty());
    }
  }
}

// The simulator answers reflection over the lite runtime alone.
TEST(ReflectionRuntimeTest, SimulatorLoadsOnlyTheLiteRuntime) {
  Server sim(Tool::kSim);
  ASSERT_TRUE(sim.started()) << sim.Log();
  // Reflection is used before the process is inspected, so a library loaded only while answering
  // would show up as well.
  Exchange exchange =
      Ask(sim.Channel(), Version::kV1, {ListServices(), FileOfSymbol(sim.served_service())});
  ASSERT_EQ(exchange.responses.size(), 2u);
  ASSERT_TRUE(exchange.responses[1].has_file_descriptor_response());

  // On Linux this lists what is mapped into the running process, so sim must still be alive here.
  std::ifstream maps("/proc/" + std::to_string(sim.pid()) + "/maps");
  ASSERT_TRUE(maps.good());
  std::set<std::string> libraries;
  std::string line;
  while (std::getline(maps, line)) {
    // Keeps the file name after the last slash and skips mappings without a path. The set merges
    // the several segments of one library.
    const std::size_t slash = line.rfind('/');
    if (slash != std::string::npos) libraries.insert(line.substr(slash + 1));
  }
  bool lite = false;
  for (const std::string& library : libraries) {
    // rfind with position 0 tests for a prefix. "libprotobuf.so" does not match the lite library,
    // whose name goes on with "-lite" at that point.
    lite = lite || library.rfind("libprotobuf-lite.so", 0) == 0;
    EXPECT_NE(library.rfind("libprotobuf.so", 0), 0u) << library;
  }
  // Without this check the test would also pass if no protobuf library had been seen at all.
  EXPECT_TRUE(lite);
}

}  // namespace
}  // namespace tessadon_test
