// The setting methods: what they store, what they give back, and that a
// refused value changes nothing.
#include <cmath>
#include <limits>

#include "sample_calls.h"
#include "sim_test_support.h"

namespace tessadon_test {
namespace {

using SettingsMethodsTest = LoggedInSim;

// Leaves gateway, hostname, dns and bootp unset, so a test can add one bad field to an otherwise
// ordinary message.
pb::NetworkMessage Network(const std::string& netdev, const std::string& ip,
                           const std::string& netmask) {
  pb::NetworkMessage n;
  n.set_netdev(netdev);
  n.set_ip(ip);
  n.set_netmask(netmask);
  return n;
}

// Reads the values seeded by the flags, stores a full message, sends a series of bad ones and then
// checks that the stored message is untouched.
TEST_F(SettingsMethodsTest, NetworkStartsFromTheFlagsAndKeepsWhatWasSet) {
  Start({"--ip", "10.1.2.3", "--hostname", "gate-3"});
  pb::NetworkMessage n;
  ASSERT_TRUE(Get(&Stub::get_device_network, pb::EmptyMessage(), &n).ok());
  EXPECT_EQ(n.ip(), "10.1.2.3");
  EXPECT_EQ(n.hostname(), "gate-3");
  EXPECT_EQ(n.netdev(), "eth0");

  pb::NetworkMessage wanted = Network("enp3s0", "172.16.0.9", "255.255.0.0");
  wanted.set_gateway("172.16.0.1");
  wanted.set_hostname("lane-2.example.org");
  wanted.set_dns("172.16.0.53");
  ASSERT_EQ(Set(&Stub::set_device_network, wanted), pb::SUCCESS);

  struct Bad {
    const char* what;
    pb::NetworkMessage message;
  };
  // Each entry has one fault. The holey netmask has set bits after cleared ones, so it describes
  // no prefix. Linux interface names have at most 15 characters, and the one here has 16.
  std::vector<Bad> bad = {
      {"octet over 255", Network("eth0", "256.1.1.1", "255.255.255.0")},
      {"three octets", Network("eth0", "10.0.0", "255.255.255.0")},
      {"leading zero", Network("eth0", "10.0.0.01", "255.255.255.0")},
      {"trailing text", Network("eth0", "10.0.0.1 ", "255.255.255.0")},
      {"holey netmask", Network("eth0", "10.0.0.1", "255.0.255.0")},
      {"zero netmask", Network("eth0", "10.0.0.1", "0.0.0.0")},
      {"interface of 16", Network("abcdefghijklmnop", "10.0.0.1", "255.255.255.0")},
      {"empty interface", Network("", "10.0.0.1", "255.255.255.0")},
  };
  // Host name labels may not start or end with a hyphen, be empty or contain an underscore. The
  // name with a trailing dot is refused as well.
  for (const char* host : {"-lead", "trail-", "a..b", "under_score", "x."}) {
    Bad b{"host name", Network("eth0", "10.0.0.1", "255.255.255.0")};
    b.message.set_hostname(host);
    bad.push_back(b);
  }
  Bad bootp{"bootp", Network("eth0", "10.0.0.1", "255.255.255.0")};
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  bootp.message.set_bootp("\xff\xfe not text");
  bad.push_back(bootp);
  Bad gateway{"gateway", Network("eth0", "10.0.0.1", "255.255.255.0")};
  gateway.message.set_gateway("10.0.0.300");
  bad.push_back(gateway);
  for (const Bad& b : bad) EXPECT_EQ(Set(&Stub::set_device_network, b.message), pb::FAILURE) << b.what;

  ASSERT_TRUE(Get(&Stub::get_device_network, pb::EmptyMessage(), &n).ok());
  // Comparing the serialized messages covers all fields at once, so a refused message that was
  // applied in part would show up here.
  EXPECT_EQ(n.SerializeAsString(), wanted.SerializeAsString());
  pb::DeviceInfoResponse info;
  ASSERT_TRUE(Get(&Stub::get_device_info, pb::EmptyMessage(), &info).ok());
  // The device info must report the address set through set_device_network, not the one from the
  // flag.
  EXPECT_EQ(info.ip(), "172.16.0.9");
}

TEST_F(SettingsMethodsTest, IdentityComesFromTheConfigFileAndFlagsWin) {
  // The config file lies beside the state folder and takes its name, which keeps it out of the
  // folder that init fills.
  const auto config = state_.path().parent_path() / (state_.path().filename().string() + ".json");
  {
    std::ofstream(config) << R"({"devicename": "from-file", "productno": "P-77", "minversion": 5})";
  }
  Start({"--config", config.string(), "--devicename", "from-flag"});
  // Start has returned with the simulator running, so the file has been read and the answers below
  // do not need it.
  std::filesystem::remove(config);
  pb::DeviceInfoResponse info;
  ASSERT_TRUE(Get(&Stub::get_device_info, pb::EmptyMessage(), &info).ok());
  EXPECT_EQ(info.status(), pb::SUCCESS);
  // devicename is given in both places and the flag wins. productno and minversion are only in the
  // file, so the flag must not hide the rest of it.
  EXPECT_EQ(info.devicename(), "from-flag");
  EXPECT_EQ(info.productno(), "P-77");
  EXPECT_EQ(info.minversion(), 5);
  EXPECT_FALSE(info.firmware().empty());
  EXPECT_GT(info.startup(), 0);
}

pb::AnchorBoxMessage Box(float xmin, float ymin, float xmax, float ymax) {
  pb::AnchorBoxMessage b;
  b.set_xmin(xmin);
  b.set_ymin(ymin);
  b.set_xmax(xmax);
  b.set_ymax(ymax);
  return b;
}

TEST_F(SettingsMethodsTest, AnchorBoxMustBeAnOrderedFiniteBoxInsideTheFrame) {
  Start({"--frame-width", "640", "--frame-height", "480"});
  pb::AnchorBoxMessage got;
  ASSERT_TRUE(Get(&Stub::get_anchor_box, pb::EmptyMessage(), &got).ok());
  // Before any box is set, the answer is the whole frame as given by the flags.
  EXPECT_EQ(got.SerializeAsString(), Box(0, 0, 640, 480).SerializeAsString());

  ASSERT_EQ(Set(&Stub::set_anchor_box, Box(10.5f, 20, 630, 470)), pb::SUCCESS);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN compares false with every number, so order and range checks that look for a violation
  // would let it pass; it has to be refused as not finite. Equal edges, as in 10 to 10, make an
  // empty box and fail like reversed ones. 641 and 481 are one past the 640 by 480 frame.
  for (const auto& box : {Box(nan, 0, 10, 10), Box(0, 0, inf, 10), Box(10, 0, 10, 10),
                          Box(20, 0, 10, 10), Box(0, 10, 10, 5), Box(-1, 0, 10, 10),
                          Box(0, 0, 641, 10), Box(0, 0, 10, 481)})
    EXPECT_EQ(Set(&Stub::set_anchor_box, box), pb::FAILURE) << box.ShortDebugString();
  ASSERT_TRUE(Get(&Stub::get_anchor_box, pb::EmptyMessage(), &got).ok());
  EXPECT_EQ(got.SerializeAsString(), Box(10.5f, 20, 630, 470).SerializeAsString());
}

pb::ManagementServerRequest Server(const std::string& ip, int port) {
  pb::ManagementServerRequest r;
  r.set_ip(ip);
  r.set_port(port);
  return r;
}

TEST_F(SettingsMethodsTest, ManagementServerIsCheckedAndLeftOnlyByItsOwnAddress) {
  Start();
  EXPECT_EQ(Set(&Stub::dis_connect, Server("127.0.0.1", 9)), pb::FAILURE);  // none set
  // Valid ports run from 1 to 65535. The request carries a wider number, so 0, 65536 and -1 reach
  // the simulator and must be refused there, not cut to 16 bits.
  for (const auto& bad : {Server("127.0.0.1", 0), Server("127.0.0.1", 65536),
                          Server("127.0.0.1", -1), Server("1.2.3.999", 80), Server("", 80),
                          Server("bad host", 80)})
    EXPECT_EQ(Set(&Stub::set_managment_server, bad), pb::FAILURE) << bad.ShortDebugString();
  ASSERT_EQ(Set(&Stub::set_managment_server, Server("127.0.0.1", 9)), pb::SUCCESS);
  // StateOf runs a separate status process on the folder, so the setting must be visible outside
  // the serving process.
  EXPECT_EQ(StateOf(state_.path())["settings"]["management_server"]["port"], 9);
  // One request differs only in the port, the next only in the address. Both must leave the server
  // set, which the success after them proves.
  EXPECT_EQ(Set(&Stub::dis_connect, Server("127.0.0.1", 10)), pb::FAILURE);
  EXPECT_EQ(Set(&Stub::dis_connect, Server("127.0.0.2", 9)), pb::FAILURE);
  EXPECT_EQ(Set(&Stub::dis_connect, Server("127.0.0.1", 9)), pb::SUCCESS);
  // The server is gone after the first success, so the same request now fails as it did at the
  // start.
  EXPECT_EQ(Set(&Stub::dis_connect, Server("127.0.0.1", 9)), pb::FAILURE);
  EXPECT_TRUE(StateOf(state_.path())["settings"]["management_server"].is_null());
  // A host name is accepted as well as an address, and 65535 is the highest port allowed.
  EXPECT_EQ(Set(&Stub::set_managment_server, Server("nvr.example.org", 65535)), pb::SUCCESS);
}

TEST_F(SettingsMethodsTest, ClockTakesRfc3339UtcOnly) {
  Start();
  pb::TimeRequest t;
  // The cases are a month 13, 29 February in a year that is no leap year, a form without T and Z,
  // an offset other than Z, plain words and an empty string.
  for (const char* bad : {"2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-12-20 20:18:39",
                          "2026-12-20T20:18:39+01:00", "yesterday", ""}) {
    t.set_timeutc(bad);
    EXPECT_EQ(Set(&Stub::set_rtc_time, t), pb::FAILURE) << bad;
  }
  // None of the refused times may have moved the clock.
  EXPECT_EQ(StateOf(state_.path())["settings"]["rtc_offset_seconds"], 0);
  t.set_timeutc("2000-01-01T00:00:00Z");
  ASSERT_EQ(Set(&Stub::set_rtc_time, t), pb::SUCCESS);
  // The clock is kept as an offset in seconds, negative when set to the past. 700000000 seconds
  // are about 22 years, so the check holds on any host whose own clock is later than early 2022.
  EXPECT_LT(StateOf(state_.path())["settings"]["rtc_offset_seconds"].get<std::int64_t>(),
            -700000000);
}

TEST_F(SettingsMethodsTest, WdrRotationGpioAndAlarmAreStoredAndReported) {
  Start({"--gpio-outputs", "3", "--alarm-outputs", "2"});
  pb::WdrSwitchMessage wdr;
  wdr.set_wdrmode(pb::WdrSwitchMessage::WDR_ON);
  EXPECT_EQ(Set(&Stub::switch_wdr, wdr), pb::SUCCESS);
  pb::RotationMessage rotation;
  rotation.set_rotatione(pb::RotationMessage::ROTATION_270);
  EXPECT_EQ(Set(&Stub::rotate_video, rotation), pb::SUCCESS);

  pb::RawData gpio;
  // The data is pairs of output number and level: output 0 to 1, then output 2 to 1. The length is
  // passed because the literal starts with a zero byte, where a plain C string would end.
  gpio.set_data(std::string("\x00\x01\x02\x01", 4));
  EXPECT_EQ(Set(&Stub::write_gpio, gpio), pb::SUCCESS);
  // With three outputs, number 3 is out of range. The others are a level of 2, half a pair, no
  // data, and a valid pair followed by a bad one, which fails as a whole.
  for (const std::string& bad :
       {std::string("\x03\x01", 2), std::string("\x00\x02", 2), std::string("\x00", 1),
        std::string(), std::string("\x01\x00\x03\x01", 4)}) {
    gpio.set_data(bad);
    EXPECT_EQ(Set(&Stub::write_gpio, gpio), pb::FAILURE) << bad.size();
  }
  pb::AlarmMessage alarm;
  alarm.set_alarmval(pb::AlarmMessage::ALARM_ON);
  // Alarm outputs count from 0, so 1 is the second of the two and 2 is already out of range.
  alarm.set_alarmnum(1);
  EXPECT_EQ(Set(&Stub::alarm_out, alarm), pb::SUCCESS);
  for (int bad : {2, -1, 1 << 30}) {
    alarm.set_alarmnum(bad);
    EXPECT_EQ(Set(&Stub::alarm_out, alarm), pb::FAILURE) << bad;
  }

  nlohmann::json s = StateOf(state_.path())["settings"];
  EXPECT_EQ(s["wdr_mode"], "WDR_ON");
  EXPECT_EQ(s["rotation"], "ROTATION_270");
  // Output 1 was never switched on and stays 0 between the two that were. The refused writes left
  // no trace.
  EXPECT_EQ(s["gpio"], nlohmann::json::array({1, 0, 1}));
  EXPECT_EQ(s["alarm"], nlohmann::json::array({0, 1}));
}

}  // namespace
}  // namespace tessadon_test
