// The paths a stub registers with its channel are the wire paths of its
// service, in method-index order.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gens/devmgt.grpc.pb.h"
#include "recording_channel.h"

namespace tessadon_test {
namespace {

namespace hisi = ::com::quorvel::tessadon::hisi;

// Written out by hand: the paths are fixed by the devices in the field.
const std::vector<std::string> kManagementPaths = {
    "/com.quorvel.tessadon.hisi.DeviceManagment/resetPrefs",
    "/com.quorvel.tessadon.hisi.DeviceManagment/login",
    "/com.quorvel.tessadon.hisi.DeviceManagment/get_device_info",
    "/com.quorvel.tessadon.hisi.DeviceManagment/set_device_network",
    "/com.quorvel.tessadon.hisi.DeviceManagment/get_device_network",
    "/com.quorvel.tessadon.hisi.DeviceManagment/set_anchor_box",
    "/com.quorvel.tessadon.hisi.DeviceManagment/get_anchor_box",
    "/com.quorvel.tessadon.hisi.DeviceManagment/set_managment_server",
    "/com.quorvel.tessadon.hisi.DeviceManagment/reboot_device",
    "/com.quorvel.tessadon.hisi.DeviceManagment/dis_connect",
    "/com.quorvel.tessadon.hisi.DeviceManagment/upgrade",
    "/com.quorvel.tessadon.hisi.DeviceManagment/read_iic_user_data",
    "/com.quorvel.tessadon.hisi.DeviceManagment/write_iic_user_data",
    "/com.quorvel.tessadon.hisi.DeviceManagment/put_3des_key",
    "/com.quorvel.tessadon.hisi.DeviceManagment/get_device_attr",
    "/com.quorvel.tessadon.hisi.DeviceManagment/set_device_attr",
    "/com.quorvel.tessadon.hisi.DeviceManagment/set_osd_logo",
    "/com.quorvel.tessadon.hisi.DeviceManagment/set_app_pref",
    "/com.quorvel.tessadon.hisi.DeviceManagment/get_app_pref",
    "/com.quorvel.tessadon.hisi.DeviceManagment/write_serial_port",
    "/com.quorvel.tessadon.hisi.DeviceManagment/write_gpio",
    "/com.quorvel.tessadon.hisi.DeviceManagment/alarm_out",
    "/com.quorvel.tessadon.hisi.DeviceManagment/take_snapshot",
    "/com.quorvel.tessadon.hisi.DeviceManagment/set_rtc_time",
    "/com.quorvel.tessadon.hisi.DeviceManagment/switch_wdr",
    "/com.quorvel.tessadon.hisi.DeviceManagment/rotate_video",
};
const std::vector<std::string> kCommunicationPaths = {
    "/com.quorvel.tessadon.hisi.DeviceCommunication/post_plate_info",
};

TEST(StubRegistrationTest, ManagementStubRegistersItsPathsInIndexOrder) {
  auto channel = std::make_shared<RecordingChannel>();
  auto stub = hisi::DeviceManagment::NewStub(channel);
  EXPECT_EQ(channel->registered(), kManagementPaths);

  // A second stub on the same channel registers them once more.
  auto second = hisi::DeviceManagment::NewStub(
      channel, grpc::StubOptions("stats-suffix"));
  std::vector<std::string> twice = kManagementPaths;
  twice.insert(twice.end(), kManagementPaths.begin(), kManagementPaths.end());
  EXPECT_EQ(channel->registered(), twice);
}

TEST(StubRegistrationTest, CommunicationStubRegistersItsOnePath) {
  auto channel = std::make_shared<RecordingChannel>();
  auto stub = hisi::DeviceCommunication::NewStub(channel);
  EXPECT_EQ(channel->registered(), kCommunicationPaths);
}

// The public path table is the one both sides read.
TEST(StubRegistrationTest, PathTablesHoldThePathsInIndexOrder) {
  EXPECT_EQ(std::vector<std::string>(std::begin(hisi::DeviceManagment::method_paths),
                                     std::end(hisi::DeviceManagment::method_paths)),
            kManagementPaths);
  EXPECT_EQ(std::vector<std::string>(std::begin(hisi::DeviceCommunication::method_paths),
                                     std::end(hisi::DeviceCommunication::method_paths)),
            kCommunicationPaths);
}

TEST(StubRegistrationTest, CallbackObjectIsOneObjectOfTheStub) {
  auto stub =
      hisi::DeviceManagment::NewStub(std::make_shared<RecordingChannel>());
  ASSERT_NE(stub->async(), nullptr);
  EXPECT_EQ(stub->async(), stub->async());
  EXPECT_EQ(stub->experimental_async(), stub->async());
}

// A stub interface implemented elsewhere (a test double, say) has no
// callback object unless it provides one.
class FakeCommunicationStub : public hisi::DeviceCommunication::StubInterface {
 public:
  grpc::Status post_plate_info(grpc::ClientContext*, const hisi::PlateInfoRequest&,
                               hisi::StatusResponse*) override {
    return grpc::Status::OK;
  }

 private:
  grpc::ClientAsyncResponseReaderInterface<hisi::StatusResponse>* Asyncpost_plate_infoRaw(
      grpc::ClientContext*, const hisi::PlateInfoRequest&, grpc::CompletionQueue*) override {
    return nullptr;
  }
  grpc::ClientAsyncResponseReaderInterface<hisi::StatusResponse>* PrepareAsyncpost_plate_infoRaw(
      grpc::ClientContext*, const hisi::PlateInfoRequest&, grpc::CompletionQueue*) override {
    return nullptr;
  }
};

TEST(StubRegistrationTest, InterfaceWithoutCallbackObjectReturnsNull) {
  FakeCommunicationStub fake;
  EXPECT_EQ(fake.async(), nullptr);
  EXPECT_EQ(fake.experimental_async(), nullptr);
}

}  // namespace
}  // namespace tessadon_test
