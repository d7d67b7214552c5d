// Whatever a set_ method accepts, the device loads again after a restart
// and reads back unchanged: a table over the extremes of every stored value.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "gens/devmgt.methods.h"
#include "sample_calls.h"
#include "sim/device/device.h"
#include "sim_process.h"
#include "sim_test_support.h"

namespace tessadon_test {
namespace {

using tessadon::sim::Caller;
using tessadon::sim::Device;
using Methods = pb::DeviceManagmentMethods;

template <std::size_t I>
using RequestOf = typename Methods::At<I>::Request;
template <std::size_t I>
using ResponseOf = typename Methods::At<I>::Response;
// Turns a method's name into its index at compile time, which is what lets it stand as a template
// argument to Set, Get and Handle.
#define METHOD(name) Methods::IndexOf(#name)

const Caller kCaller{"ipv4:127.0.0.1:40000", 7};

// Both opens of a case go through here with the same frame size. The anchor box and logo cases use
// 640 by 480 because of it, so the numbers must change together.
std::unique_ptr<Device> Open(const std::filesystem::path& dir, std::string* error) {
  tessadon::sim::DeviceOptions options;
  options.state_dir = dir;
  options.frame_width = 640;
  options.frame_height = 480;
  return Device::Open(options, error);
}

// A failed assertion here ends only this function. The test records the failure and carries on
// with its next step.
void LogIn(Device* device) {
  pb::UserMessage user;
  user.set_username(kSimUser);
  user.set_password(kSimPassword);
  pb::StatusResponse status;
  ASSERT_TRUE(device->Handle<METHOD(login)>(kCaller, user, &status).ok());
  ASSERT_EQ(status.status(), pb::SUCCESS);
}

// Returns the status inside the answer. A call that fails as a whole is recorded as a test
// failure, and the status returned is then just what the response holds.
template <std::size_t I>
pb::Status Set(Device* device, const RequestOf<I>& request) {
  pb::StatusResponse response;
  grpc::Status status = device->Handle<I>(kCaller, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response.status();
}

// The request defaults to an empty message, which is enough for the getters used below.
template <std::size_t I>
ResponseOf<I> Get(Device* device, const RequestOf<I>& request = {}) {
  ResponseOf<I> response;
  grpc::Status status = device->Handle<I>(kCaller, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

// One row of the table. set and check run on two different Device objects, so a check can learn of
// the value only through what was stored in the folder.
struct Extreme {
  const char* name;
  // Sets the value (must be accepted) and later checks it reads back.
  std::function<pb::Status(Device*)> set;
  std::function<void(Device*)> check;
};

pb::TimeRequest Time(const char* text) {
  pb::TimeRequest r;
  r.set_timeutc(text);
  return r;
}

pb::AnchorBoxMessage Box(float xmin, float ymin, float xmax, float ymax) {
  pb::AnchorBoxMessage r;
  r.set_xmin(xmin);
  r.set_ymin(ymin);
  r.set_xmax(xmax);
  r.set_ymax(ymax);
  return r;
}

std::vector<Extreme> Extremes() {
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest host name DNS allows, with three
  // labels at their own limit of 63.
  const std::string long_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
  // Rows with an empty check still test something: the second open must accept the stored value.
  // The clock rows compare startup loosely in Unix seconds. The last second of 9999 is
  // 253402300799, and the check allows about 400 days below that; the year 0000 begins at
  // -62167219200, under the bound of -62000000000.
  return {
      {"the clock at the last second of 9999",
       [](Device* d) { return Set<METHOD(set_rtc_time)>(d, Time("9999-12-31T23:59:59Z")); },
       [](Device* d) {
         // The boot time follows the clock it was set to.
         EXPECT_GT(Get<METHOD(get_device_info)>(d).startup(), 253402300000LL - 86400LL * 400);
       }},
      {"the clock at the year 0000",
       [](Device* d) { return Set<METHOD(set_rtc_time)>(d, Time("0000-01-01T00:00:00Z")); },
       [](Device* d) { EXPECT_LT(Get<METHOD(get_device_info)>(d).startup(), -62000000000LL); }},
      {"the clock in 2500",
       [](Device* d) { return Set<METHOD(set_rtc_time)>(d, Time("2500-01-01T00:00:00Z")); },
       [](Device*) {}},
      {"an anchor box of the whole frame",
       [](Device* d) { return Set<METHOD(set_anchor_box)>(d, Box(0, 0, 640, 480)); },
       [](Device* d) {
         // 640 and 480 are whole numbers a float holds exactly, so plain equality is right here.
         auto box = Get<METHOD(get_anchor_box)>(d);
         EXPECT_EQ(box.xmax(), 640);
         EXPECT_EQ(box.ymax(), 480);
       }},
      {"a network with the longest host name",
       [long_host](Device* d) {
         pb::NetworkMessage n;
         n.set_netdev("eth1");
         n.set_ip("255.255.255.254");
         n.set_netmask("255.255.255.255");
         n.set_hostname(long_host);
         n.set_bootp(std::string(63, '~'));
         return Set<METHOD(set_device_network)>(d, n);
       },
       [long_host](Device* d) {
         auto n = Get<METHOD(get_device_network)>(d);
         EXPECT_EQ(n.hostname(), long_host);
         // The request left the gateway out. It must still be absent after the reload, not come
         // back as a present but empty field.
         EXPECT_FALSE(n.has_gateway());
       }},
      {"a management server at the highest port and longest name",
       [long_host](Device* d) {
         pb::ManagementServerRequest r;
         r.set_ip(long_host);
         r.set_port(65535);
         r.set_timestamp(INT64_MAX);
         return Set<METHOD(set_managment_server)>(d, r);
       },
       [long_host](Device* d) {
         // The server is checked through dis_connect, which must succeed when given the stored
         // name and port.
         pb::ManagementServerRequest r;
         r.set_ip(long_host);
         r.set_port(65535);
         EXPECT_EQ(Set<METHOD(dis_connect)>(d, r), pb::SUCCESS);
       }},
      {"every GPIO output and alarm on",
       [](Device* d) {
         pb::RawData gpio;
         // The length of 8 is needed: the data begins with a zero byte, and without a length the
         // string would end there and be empty.
         gpio.set_data(std::string("\x00\x01\x01\x01\x02\x01\x03\x01", 8));
         pb::AlarmMessage alarm;
         alarm.set_alarmnum(1);
         alarm.set_alarmval(pb::AlarmMessage::ALARM_ON);
         // The alarm is sent only once the GPIO write is accepted. Otherwise the first refusal is
         // returned, and the test stops on it.
         pb::Status a = Set<METHOD(write_gpio)>(d, gpio);
         return a == pb::SUCCESS ? Set<METHOD(alarm_out)>(d, alarm) : a;
       },
       [](Device*) {}},
      {"the last rotation and WDR on",
       [](Device* d) {
         pb::RotationMessage r;
         r.set_rotatione(pb::RotationMessage::ROTATION_270);
         pb::WdrSwitchMessage w;
         w.set_wdrmode(pb::WdrSwitchMessage::WDR_ON);
         pb::Status a = Set<METHOD(rotate_video)>(d, r);
         return a == pb::SUCCESS ? Set<METHOD(switch_wdr)>(d, w) : a;
       },
       [](Device*) {}},
      {"a full I2C memory",
       [](Device* d) {
         pb::RawData r;
         r.set_data(std::string(256, '\xff'));
         return Set<METHOD(write_iic_user_data)>(d, r);
       },
       [](Device* d) { EXPECT_EQ(Get<METHOD(read_iic_user_data)>(d).data(), std::string(256, '\xff')); }},
      {"a logo as large as the frame",
       [](Device* d) {
         pb::OSDMessage r;
         r.set_position(pb::OSDMessage::RIGHT_BOTTOM);
         // The same size as the frame set in Open.
         r.set_bmpfilebytes(MakeBmp(640, 480));
         return Set<METHOD(set_osd_logo)>(d, r);
       },
       [](Device*) {}},
  };
}

TEST(StoredValuesTest, EveryAcceptedExtremeLoadsAgainAfterARestart) {
  for (const Extreme& extreme : Extremes()) {
    SCOPED_TRACE(extreme.name);
    // Each row gets a fresh folder, so no value left by an earlier row can help or spoil a later
    // one.
    TempDir state;
    ASSERT_EQ(InitState(state.path()).exit_code, 0);
    std::string error;
    {
      // The inner block destroys this device before the folder is opened again, which is what
      // makes the second open a restart.
      auto device = Open(state.path(), &error);
      ASSERT_NE(device, nullptr) << error;
      LogIn(device.get());
      ASSERT_EQ(extreme.set(device.get()), pb::SUCCESS);
    }
    auto device = Open(state.path(), &error);
    // A null device here means the stored state could not be loaded. The assertion ends the whole
    // test, so later rows do not run; the trace names the row that failed.
    ASSERT_NE(device, nullptr) << "the device refuses what it accepted: " << error;
    LogIn(device.get());
    extreme.check(device.get());
    // The status command reads the same folder.
    EXPECT_FALSE(StateOf(state.path()).is_null());
  }
}

}  // namespace
}  // namespace tessadon_test
