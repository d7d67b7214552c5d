// The listener's service in process, reached with raw request bytes: what
// gRPC lets through to the store in this build (full runtime, generated code
// compiled into the tool).
#include "cli/receiver/plate_receiver.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include "child_process.h"
#include "cli/store/jsonl/jsonl_store.h"

namespace tessadon::cli {
namespace {

namespace hisi = com::quorvel::tessadon::hisi;
using tessadon_test::ReadWholeFile;
using tessadon_test::TempDir;

constexpr const char* kPath = "/com.quorvel.tessadon.hisi.DeviceCommunication/post_plate_info";

class PlateReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(store_.Open(dir_.path(), &error)) << error;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&receiver_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  // Posts bytes as they are, past every client-side check.
  grpc::Status PostRaw(const std::string& bytes, std::string* reply) {
    grpc::GenericStub stub(channel_);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, kPath, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    grpc::Status status = done.get_future().get();
    std::vector<grpc::Slice> slices;
    reply->clear();
    if (status.ok() && response.Dump(&slices).ok()) {
      for (const grpc::Slice& s : slices) {
        reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
    }
    return status;
  }

  std::string Log() const { return ReadWholeFile(dir_.path() / ReportStore::kLogName); }

  TempDir dir_;
  ReportStore store_;
  // Small limits, to show them with small reports.
  PlateReceiver receiver_{store_, ReportLimits{3, 3}};
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(PlateReceiverTest, AnIncompleteReportNeverReachesTheStore) {
  hisi::PlateInfoRequest report;
  report.set_imagebuffer("image");
  report.add_plateinfos()->set_plateno("only the number");
  std::string reply;
  const grpc::Status status = PostRaw(report.SerializePartialAsString(), &reply);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(Log(), "");

  // Without its required image, likewise.
  hisi::PlateInfoRequest no_image;
  EXPECT_FALSE(PostRaw(no_image.SerializePartialAsString(), &reply).ok());
  EXPECT_EQ(Log(), "");
}

TEST_F(PlateReceiverTest, ACompleteReportIsStoredThenAnsweredSuccess) {
  hisi::PlateInfoRequest report;
  report.set_imagebuffer("image");
  std::string reply;
  ASSERT_TRUE(PostRaw(report.SerializeAsString(), &reply).ok());
  hisi::StatusResponse response;
  ASSERT_TRUE(response.ParseFromString(reply));
  EXPECT_EQ(response.status(), hisi::SUCCESS);
  EXPECT_NE(Log().find("\"image_bytes\":5"), std::string::npos) << Log();
}

// A report beyond the limits is refused before any of it is stored: a
// million tiny plates would otherwise cost a hundred times their bytes.
TEST_F(PlateReceiverTest, ReportsBeyondTheLimitsAreAnsweredFailureAndNotStored) {
  const struct {
    const char* name;
    int plates;
    int plate_images;  // the first ones get an image, the others an empty one
    bool report_image;
    bool stored;
  } cases[] = {
      {"as many plates as allowed", 3, 0, true, true},
      {"one plate too many", 4, 0, true, false},
      {"as many images as allowed", 3, 2, true, true},
      {"one image too many", 3, 3, true, false},
      {"empty images are no files", 3, 0, false, true},
  };
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hisi::PlateInfoRequest report;
    report.set_imagebuffer(c.report_image ? "image" : "");
    for (int i = 0; i < c.plates; ++i) {
      hisi::BasicPlateInfo* plate = report.add_plateinfos();
      plate->set_plateno("P" + std::to_string(i));
      plate->set_platenobytes("P");
      plate->set_platecolorname("blue");
      for (auto set : {&hisi::BasicPlateInfo::set_xmin, &hisi::BasicPlateInfo::set_ymin,
                       &hisi::BasicPlateInfo::set_xmax, &hisi::BasicPlateInfo::set_ymax,
                       &hisi::BasicPlateInfo::set_confidence}) {
        (plate->*set)(1);
      }
      plate->set_imagebuffer(i < c.plate_images ? "plate image" : "");
    }
    std::string reply;
    ASSERT_TRUE(PostRaw(report.SerializeAsString(), &reply).ok());
    hisi::StatusResponse response;
    ASSERT_TRUE(response.ParseFromString(reply));
    EXPECT_EQ(response.status(), c.stored ? hisi::SUCCESS : hisi::FAILURE);
    if (c.stored) ++lines;
    const std::string log = Log();
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), lines);
  }
  // Nothing of the refused ones left: the image files are those of the lines.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    files += entry.path().filename() != ReportStore::kLogName;
  }
  EXPECT_EQ(files, 1u + 1u + 2u + 0u);
}

}  // namespace
}  // namespace tessadon::cli
