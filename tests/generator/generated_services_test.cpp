// The generator's output for a proto with a nested package, an imported
// request type, a nested message type and two services: it compiles warning
// free, names and namespaces are those of the package, each stub registers its
// own paths in method order, and each path reaches its own handler.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "recording_channel.h"
#include "two_services.grpc.pb.h"

namespace {

using gentest::outer::inner::Alpha;
using gentest::outer::inner::Beta;
using gentest::outer::inner::Envelope;
using gentest::outer::inner::Envelope_Letter;
using gentest::types::Ping;

using tessadon_test::RecordingChannel;

TEST(GeneratedServicesTest, FullNamesComeFromThePackage) {
  EXPECT_STREQ(Alpha::service_full_name(), "gentest.outer.inner.Alpha");
  EXPECT_STREQ(Beta::service_full_name(), "gentest.outer.inner.Beta");
}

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

class GeneratedServicesServerTest : public testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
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
    const char* method;
    std::function<grpc::Status(std::string* reply)> call;
  };
  const Case cases[] = {
      {"first",
       [this](std::string* reply) {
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
    EXPECT_EQ(reply, std::string(c.method) + ":a");
  }
}

}  // namespace
