// The simulator as the camera side of DeviceCommunication: plate reports
// reach a management server set by set_managment_server.
#include <condition_variable>
#include <mutex>

#include "sim_test_support.h"

namespace tessadon_test {
namespace {

class ReportReceiver : public pb::DeviceCommunication::Service {
 public:
  // port 0: any free port.
  explicit ReportReceiver(int port = 0) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                             grpc::InsecureServerCredentials(), &port_);
    builder.SetMaxReceiveMessageSize(64 << 20);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~ReportReceiver() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  int port() const { return port_; }

  grpc::Status post_plate_info(grpc::ServerContext*, const pb::PlateInfoRequest* request,
                               pb::StatusResponse* response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(*request);
    changed_.notify_all();
    response->set_status(pb::SUCCESS);
    return grpc::Status::OK;
  }

  // Waits until `count` reports have come; false at the timeout.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
  }
  std::vector<pb::PlateInfoRequest> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pb::PlateInfoRequest> reports_;
};

using PlateReportTest = LoggedInSim;

pb::ManagementServerRequest Server(int port) {
  pb::ManagementServerRequest r;
  r.set_ip("127.0.0.1");
  r.set_port(port);
  return r;
}

TEST_F(PlateReportTest, EverySnapshotPostsABelievableReport) {
  Start();
  ReportReceiver receiver;
  ASSERT_GT(receiver.port(), 0);
  pb::AnchorBoxMessage box;
  box.set_xmin(400);
  box.set_ymin(500);
  box.set_xmax(1500);
  box.set_ymax(1000);
  ASSERT_EQ(Set(&Stub::set_anchor_box, box), pb::SUCCESS);
  EXPECT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS);  // no server: nowhere
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(receiver.port())), pb::SUCCESS);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS);
  ASSERT_TRUE(receiver.WaitFor(6)) << sim_->Log();

  int expected_seq = -1;
  for (const pb::PlateInfoRequest& report : receiver.reports()) {
    ASSERT_TRUE(report.IsInitialized());
    const std::string& jpeg = report.imagebuffer();
    ASSERT_GT(jpeg.size(), 1000u);
    EXPECT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff");
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xff\xd9");
    ASSERT_GE(report.plateinfos_size(), 1);
    ASSERT_LE(report.plateinfos_size(), 2);
    for (const pb::BasicPlateInfo& plate : report.plateinfos()) {
      EXPECT_EQ(plate.plateno().size(), 7u);
      EXPECT_EQ(plate.platenobytes(), plate.plateno());
      EXPECT_NE(plate.platecolorname(), "unknown");
      EXPECT_GE(plate.xmin(), box.xmin());
      EXPECT_GE(plate.ymin(), box.ymin());
      EXPECT_LE(plate.xmax(), box.xmax());
      EXPECT_LE(plate.ymax(), box.ymax());
      EXPECT_LT(plate.xmin(), plate.xmax());
      EXPECT_LT(plate.ymin(), plate.ymax());
      EXPECT_GT(plate.confidence(), 0.5f);
      EXPECT_LE(plate.confidence(), 1.0f);
      if (expected_seq >= 0) {
        EXPECT_EQ(plate.seq(), expected_seq);
      }
      expected_seq = plate.seq() + 1;
    }
  }
}

TEST_F(PlateReportTest, AFailedPostIsRetriedWithoutHoldingUpCalls) {
  Start();
  int port = 0;
  {
    ReportReceiver probe;
    port = probe.port();
  }
  ASSERT_GT(port, 0);
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(port)), pb::SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    Deadline quick(std::chrono::seconds(2));
    pb::StatusResponse response;
    ASSERT_TRUE(stub_->take_snapshot(&quick, pb::EmptyMessage(), &response).ok());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ReportReceiver late(port);
  ASSERT_EQ(late.port(), port);
  EXPECT_TRUE(late.WaitFor(1)) << sim_->Log();
}

TEST_F(PlateReportTest, DisconnectStopsReportsAndPeriodicReportsFlowMeanwhile) {
  Start({"--report-every", "1"});
  ReportReceiver receiver;
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(receiver.port())), pb::SUCCESS);
  ASSERT_TRUE(receiver.WaitFor(1, std::chrono::seconds(10)));  // with no snapshot
  // dis_connect returns once a post under way has ended.
  ASSERT_EQ(Set(&Stub::dis_connect, Server(receiver.port())), pb::SUCCESS);
  const std::size_t count = receiver.reports().size();
  EXPECT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS);
  EXPECT_FALSE(receiver.WaitFor(count + 1, std::chrono::milliseconds(1500)));
}

}  // namespace
}  // namespace tessadon_test
