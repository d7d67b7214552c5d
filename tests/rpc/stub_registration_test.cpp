// The paths a stub registers with its channel are the wire paths of its
// service, in method-index order.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gens/devmgt.grpc.pb.h"
#include "gens/devmgt.methods.h"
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

// Registration happens while the stub is being built, so the channel's record can be read without
// making a call. Comparing whole vectors checks the number and the order of the paths as well as
// their text.
TEST(StubRegistrationTest, ManagementStubRegistersItsPathsInIndexOrder) {
  auto channel = std::make_shared<RecordingChannel>();
  auto stub = hisi::DeviceManagment::NewStub(channel);
  EXPECT_EQ(channel->registered(), kManagementPaths);

  // A second stub on the same channel registers them once more.
  auto second = hisi::DeviceManagment::NewStub(
      channel, grpc::StubOptions("stats-suffix"));
  // The 26 paths twice over, 52 in all, with the second run after the first. The options given to
  // the second stub leave its paths as they are.
  std::vector<std::string> twice = kManagementPaths;
  // Inserts from the constant and not from twice itself, because insert may not take a range of
  // the vector it is changing.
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
  // Copies the table into strings so that the comparison is by text; comparing the C strings
  // directly would compare pointers.
  EXPECT_EQ(std::vector<std::string>(std::begin(hisi::DeviceManagment::method_paths),
                                     std::end(hisi::DeviceManagment::method_paths)),
            kManagementPaths);
  EXPECT_EQ(std::vector<std::string>(std::begin(hisi::DeviceCommunication::method_paths),
                                     std::end(hisi::DeviceCommunication::method_paths)),
            kCommunicationPaths);
}

// Every row of the method table names the method its index names: its
// name is the last part of its path, and the stub and service members of
// that name carry it.
template <typename Table, std::size_t... I>
void ExpectRowsMatch(const std::vector<std::string>& paths, std::index_sequence<I...>) {
  // Must stop the function on a mismatch, since the loop below indexes paths up to kCount and
  // would run past the end of a shorter list.
  ASSERT_EQ(Table::kCount, paths.size());
  for (std::size_t i = 0; i < Table::kCount; ++i) {
    EXPECT_EQ(Table::kPaths[i], paths[i]);
    // Rebuilds the path from its parts: for index 1 of the management table, "/", the full service
    // name, "/" and "login".
    EXPECT_EQ(std::string("/") + Table::kService + "/" + Table::kNames[i], paths[i]);
    // The lookup by name must lead back to the row it came from, which also means that no earlier
    // row has the same name.
    EXPECT_EQ(Table::IndexOf(Table::kNames[i]), i);
  }
  // A name that is not in the table yields kCount, one past the last index, so callers must check
  // for it before indexing. The lookup is case-sensitive: the management table has "resetPrefs",
  // not this spelling.
  EXPECT_EQ(Table::IndexOf("resetprefs"), Table::kCount);
  const std::vector<std::size_t> index = {Table::template At<I>::kIndex...};
  const std::vector<std::string> names = {Table::template At<I>::kName...};
  const std::vector<std::string> row_paths = {Table::template At<I>::kPath...};
  EXPECT_EQ(index, (std::vector<std::size_t>{I...}));
  EXPECT_EQ(names, std::vector<std::string>(std::begin(Table::kNames), std::end(Table::kNames)));
  EXPECT_EQ(row_paths, paths);
}

TEST(StubRegistrationTest, MethodTableRowsAreTheMethodsOfTheirIndex) {
  using M = hisi::DeviceManagmentMethods;
  using C = hisi::DeviceCommunicationMethods;
  // For the 26 management methods this passes the indices 0 to 25. They are taken from the table's
  // own count, which the function then checks against the handwritten list.
  ExpectRowsMatch<M>(kManagementPaths, std::make_index_sequence<M::kCount>());
  ExpectRowsMatch<C>(kCommunicationPaths, std::make_index_sequence<C::kCount>());
  // These are checked while compiling, so a row that is bound to the wrong message type or
  // function breaks the build. Index 1 is login, 10 is upgrade and 25 is rotate_video, the last
  // row; inserting a method before them would shift these numbers.
  static_assert(std::is_same_v<M::At<1>::Request, hisi::UserMessage>);
  static_assert(std::is_same_v<M::At<10>::Response, hisi::UpgradeResponse>);
  static_assert(M::At<25>::kStubCall == &hisi::DeviceManagment::Stub::rotate_video);
  static_assert(C::At<0>::kServiceHandler == &hisi::DeviceCommunication::Service::post_plate_info);
}

// The stub hands out the same callback object each time it is asked, and the older accessor name
// gives that object too.
TEST(StubRegistrationTest, CallbackObjectIsOneObjectOfTheStub) {
  auto stub =
      hisi::DeviceManagment::NewStub(std::make_shared<RecordingChannel>());
  // Asserted first because the equalities below would also hold if each accessor returned null.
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
  // Overridden so that the class can be instantiated. The test makes no asynchronous call, so
  // there is no reader to return.
  grpc::ClientAsyncResponseReaderInterface<hisi::StatusResponse>* Asyncpost_plate_infoRaw(
      grpc::ClientContext*, const hisi::PlateInfoRequest&, grpc::CompletionQueue*) override {
    return nullptr;
  }
  grpc::ClientAsyncResponseReaderInterface<hisi::StatusResponse>* PrepareAsyncpost_plate_infoRaw(
      grpc::ClientContext*, const hisi::PlateInfoRequest&, grpc::CompletionQueue*) override {
    return nullptr;
  }
};

// Both accessors fall back to null in the interface, so code that holds a StubInterface has to
// check the pointer before using the callback calls.
TEST(StubRegistrationTest, InterfaceWithoutCallbackObjectReturnsNull) {
  FakeCommunicationStub fake;
  EXPECT_EQ(fake.async(), nullptr);
  EXPECT_EQ(fake.experimental_async(), nullptr);
}

}  // namespace
}  // namespace tessadon_test
