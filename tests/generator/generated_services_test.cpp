// The generator's output for a proto with a nested package, an imported
// request type, a nested message type and two services: it compiles warning
// free, names and namespaces are those of the package, each stub registers its
// own paths in method order, and each path reaches its own handler.
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "recording_channel.h"
#include "gens/two_services.grpc.pb.h"
#include "gens/two_services.methods.h"

namespace {

using gentest::outer::inner::Alpha;
using gentest::outer::inner::Beta;
using gentest::outer::inner::Envelope;
using gentest::outer::inner::Envelope_Letter;
using gentest::types::Ping;

using tessadon_test::RecordingChannel;

// The method table of a file with two services, over imported and nested
// message types and a method name in mixed case.
TEST(GeneratedServicesTest, MethodTablesFollowTheServicesOfTheFile) {
  using AlphaMethods = gentest::outer::inner::AlphaMethods;
  using BetaMethods = gentest::outer::inner::BetaMethods;
  // These checks run at compile time, so a wrong table stops the build rather than failing a test.
  static_assert(AlphaMethods::kCount == 2 && BetaMethods::kCount == 1);
  // The request type comes from the imported package gentest::types, the response below from a
  // message nested in Envelope.
  static_assert(std::is_same_v<AlphaMethods::At<0>::Request, Ping>);
  static_assert(std::is_same_v<AlphaMethods::At<0>::Response, Envelope_Letter>);
  static_assert(std::is_same_v<AlphaMethods::At<1>::Request, Envelope_Letter>);
  static_assert(std::is_same_v<BetaMethods::At<0>::Request, Envelope>);
  // The table also holds the stub's member function, so generic code can call a method by its
  // index.
  static_assert(AlphaMethods::At<1>::kStubCall == &Alpha::Stub::Second);
  // An unknown name gives kCount, not a negative value: "first" belongs to Alpha, so Beta, with
  // one method, answers 1. Callers must compare with kCount before using the index.
  static_assert(BetaMethods::IndexOf("only") == 0 && BetaMethods::IndexOf("first") == 1);
  EXPECT_STREQ(AlphaMethods::kPaths[1], "/gentest.outer.inner.Alpha/Second");
  // The service class and the method table list paths separately; both must agree at the same
  // index.
  EXPECT_STREQ(Alpha::method_paths[1], AlphaMethods::kPaths[1]);
  std::vector<std::string> names;
// The macro calls COLLECT once for each method, and #name turns the name into a string. The
// expansion is thus a row of push_back statements in method order, with the mixed case of "Second"
// kept.
#define COLLECT(index, name, Request, Response) names.push_back(#name);
  TWO_SERVICES_ALPHA_METHODS(COLLECT)
#undef COLLECT
  EXPECT_EQ(names, (std::vector<std::string>{"first", "Second"}));
}

TEST(GeneratedServicesTest, FullNamesComeFromThePackage) {
  EXPECT_STREQ(Alpha::service_full_name(), "gentest.outer.inner.Alpha");
  EXPECT_STREQ(Beta::service_full_name(), "gentest.outer.inner.Beta");
}

// Creating a stub is enough to register its paths, so no call is made here. Each stub gets a
// channel of its own, which shows that neither service registers the other's paths. Beta is
// created with explicit StubOptions, Alpha with the default.
TEST(GeneratedServicesTest, StubsRegisterTheirPathsInMethodOrder) {
  auto alpha_channel = std::make_shared<RecordingChannel>();
  auto beta_channel = std::make_shared<RecordingChannel>();
  auto alpha = Alpha::NewStub(alpha_channel);
  auto beta = Beta::NewStub(beta_channel, grpc::StubOptions());
  EXPECT_EQ(alpha_channel->registered(),
            (std::vector<std::string>{"/gentest.outer.inner.Alpha/first",
                                      "/gentest.outer.inner.Alpha/Second"}));
  EXPECT_EQ(beta_channel->registered(),
            std::vector<std::string>{"/gentest.outer.inner.Beta/only"});
}

// Every handler answers with its own name and the request's text.
class AlphaService : public Alpha::Service {
  grpc::Status first(grpc::ServerContext*, const Ping* request,
                     Envelope_Letter* response) override {
    response->set_text("first:" + request->text());
    return grpc::Status::OK;
  }
  // Takes and returns the types of first the other way round, so the two methods differ in
  // signature as well as in name.
  grpc::Status Second(grpc::ServerContext*, const Envelope_Letter* request,
                      Ping* response) override {
    response->set_text("Second:" + request->text());
    return grpc::Status::OK;
  }
};

class BetaService : public Beta::Service {
  grpc::Status only(grpc::ServerContext*, const Envelope* request,
                    Envelope_Letter* response) override {
    response->set_text("only:" + request->letter().text());
    return grpc::Status::OK;
  }
};

// Runs both services in one server and reaches them through an in-process channel, so no port is
// opened. Both stubs share that channel, which leaves the path as what tells the calls apart.
class GeneratedServicesServerTest : public testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // The builder keeps only the pointer. The services are declared before server_, so they are
    // destroyed after it and outlive any handler still running.
    builder.RegisterService(&alpha_service_);
    builder.RegisterService(&beta_service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    auto channel = server_->InProcessChannel(grpc::ChannelArguments());
    alpha_ = Alpha::NewStub(channel);
    beta_ = Beta::NewStub(channel);
  }
  void TearDown() override { server_->Shutdown(); }

  AlphaService alpha_service_;
  BetaService beta_service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Alpha::Stub> alpha_;
  std::unique_ptr<Beta::Stub> beta_;
};

TEST_F(GeneratedServicesServerTest, EachPathReachesItsOwnHandler) {
  struct Case {
    // Serves as the trace label and as the prefix the reply must carry.
    const char* method;
    // Hides the differing request and response types, so that one loop can drive all methods.
    std::function<grpc::Status(std::string* reply)> call;
  };
  const Case cases[] = {
      {"first",
       [this](std::string* reply) {
         // A ClientContext is good for one call only, so each case makes its own.
         grpc::ClientContext context;
         Ping request;
         request.set_text("a");
         Envelope_Letter response;
         grpc::Status status = alpha_->first(&context, request, &response);
         *reply = response.text();
         return status;
       }},
      {"Second",
       [this](std::string* reply) {
         grpc::ClientContext context;
         Envelope_Letter request;
         request.set_text("a");
         Ping response;
         grpc::Status status = alpha_->Second(&context, request, &response);
         *reply = response.text();
         return status;
       }},
      {"only",
       [this](std::string* reply) {
         grpc::ClientContext context;
         Envelope request;
         // The text sits one level down, in the nested letter, which is where the handler for only
         // reads it.
         request.mutable_letter()->set_text("a");
         Envelope_Letter response;
         grpc::Status status = beta_->only(&context, request, &response);
         *reply = response.text();
         return status;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::string reply;
    grpc::Status status = c.call(&reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    // For "Second" the reply must be "Second:a". A path wired to another handler would bring that
    // handler's name instead, so an OK status alone is not enough.
    EXPECT_EQ(reply, std::string(c.method) + ":a");
  }
}

}  // namespace
