// The client against the simulator: JSON calls, typed commands and their
// output, login and the password's sources, and the exit codes of errors.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "cli_harness.h"

namespace tessadon_test {
namespace {

using nlohmann::json;

json JsonOut(const ChildResult& result) { return json::parse(result.out, nullptr, false); }

class CliDevice : public ::testing::Test {
 protected:
  SimDevice device_;
};

TEST_F(CliDevice, CallWithJsonReadsAndChangesSettings) {
  ChildResult info = RunCliOn(device_, {"call", "get_device_info"});
  ASSERT_EQ(info.exit_code, 0) << Describe(info);
  EXPECT_EQ(JsonOut(info)["status"], "SUCCESS");
  EXPECT_FALSE(JsonOut(info)["devicename"].get<std::string>().empty());

  const json network = {{"netdev", "eth0"},       {"ip", "192.168.7.20"},
                        {"netmask", "255.255.255.0"}, {"gateway", "192.168.7.1"},
                        {"hostname", "gate-north"}};
  ChildResult set = RunCliOn(device_, {"call", "set_device_network", "-d", network.dump()});
  ASSERT_EQ(set.exit_code, 0) << Describe(set);
  EXPECT_EQ(JsonOut(set), json({{"status", "SUCCESS"}}));
  ChildResult got = RunCliOn(device_, {"call", "get_device_network"});
  ASSERT_EQ(got.exit_code, 0) << Describe(got);
  for (const auto& [key, value] : network.items()) EXPECT_EQ(JsonOut(got)[key], value) << key;

  // A value the device refuses: FAILURE is exit code 3, the reply still shown.
  ChildResult refused = RunCliOn(
      device_, {"call", "set_device_network", "-d",
                R"({"netdev":"eth0","ip":"300.1.1.1","netmask":"255.255.255.0"})"});
  EXPECT_EQ(refused.exit_code, 3) << Describe(refused);
  EXPECT_EQ(JsonOut(refused)["status"], "FAILURE");
  EXPECT_NE(refused.err.find("FAILURE"), std::string::npos);
}

TEST_F(CliDevice, TypedCommandsSendWhatTheySayAndShowTheReply) {
  ChildResult network = RunCliOn(device_, {"set_device_network", "--ip", "10.0.0.9", "--netmask",
                                           "255.0.0.0", "--gateway", "10.0.0.1"});
  ASSERT_EQ(network.exit_code, 0) << Describe(network);
  EXPECT_EQ(network.out, "status  SUCCESS\n");
  ChildResult shown = RunCliOn(device_, {"get_device_network"});
  EXPECT_NE(shown.out.find("netmask  255.0.0.0\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("netdev   eth0\n"), std::string::npos) << shown.out;

  ASSERT_EQ(RunCliOn(device_, {"set_anchor_box", "--xmin", "10", "--ymin", "20", "--xmax",
                               "300.5", "--ymax", "400"})
                .exit_code,
            0);
  EXPECT_EQ(JsonOut(RunCliOn(device_, {"--json", "get_anchor_box"})),
            json({{"xmin", 10.0}, {"ymin", 20.0}, {"xmax", 300.5}, {"ymax", 400.0}}));

  for (const std::vector<std::string>& ok : std::vector<std::vector<std::string>>{
           {"rotate_video", "90"},
           {"rotate_video", "ROTATION_O"},
           {"switch_wdr", "on"},
           {"alarm_out", "--num", "1", "--off"},
           {"set_rtc_time", "--now"},
           {"set_rtc_time", "2026-12-20T20:18:39Z"},
           {"write_gpio", "--data-hex", "0001"},
           {"take_snapshot"},
       }) {
    ChildResult result = RunCliOn(device_, ok);
    EXPECT_EQ(result.exit_code, 0) << ok[0] << ": " << Describe(result);
  }
  ChildResult out_of_range = RunCliOn(device_, {"alarm_out", "--num", "99", "--on"});
  EXPECT_EQ(out_of_range.exit_code, 3) << Describe(out_of_range);
  EXPECT_EQ(out_of_range.out, "status  FAILURE\n");
}

TEST_F(CliDevice, ByteBlocksComeFromHexOrFilesAndGoToFiles) {
  TempDir dir;
  ASSERT_EQ(RunCliOn(device_, {"write_iic_user_data", "--data-hex", "00ff10"}).exit_code, 0);
  const std::string iic_out = (dir.path() / "iic.bin").string();
  ChildResult read = RunCliOn(device_, {"read_iic_user_data", "--out", iic_out});
  ASSERT_EQ(read.exit_code, 0) << Describe(read);
  EXPECT_EQ(ReadFile(iic_out).substr(0, 3), std::string("\x00\xff\x10", 3));

  // The serial loopback answers the same bytes: base64 in JSON, hex as text.
  ChildResult serial = RunCliOn(device_, {"--json", "write_serial_port", "--data-hex", "414243"});
  ASSERT_EQ(serial.exit_code, 0) << Describe(serial);
  EXPECT_EQ(JsonOut(serial)["data"], "QUJD");
  serial = RunCliOn(device_, {"write_serial_port", "--data-hex", "414243"});
  EXPECT_EQ(serial.out, "data  414243\n");

  const std::string block = SomeBytes(300, 1);
  WriteFile(dir.path() / "ntp.bin", block);
  ASSERT_EQ(RunCliOn(device_, {"set_app_pref", "--type", "KRTA_NTP_CONF", "--file",
                               (dir.path() / "ntp.bin").string()})
                .exit_code,
            0);
  const std::string pref_out = (dir.path() / "ntp.out").string();
  ChildResult pref = RunCliOn(device_, {"get_app_pref", "--type", "krta_ntp_conf", "--out",
                                        pref_out});
  ASSERT_EQ(pref.exit_code, 0) << Describe(pref);
  EXPECT_EQ(ReadFile(pref_out), block);
  EXPECT_NE(pref.out.find("preftype  KRTA_NTP_CONF"), std::string::npos) << pref.out;

  WriteFile(dir.path() / "vi.bin", "attribute block");
  ASSERT_EQ(RunCliOn(device_, {"set_device_attr", "--type", "VI_Dev_Attr", "--channel", "0",
                               "--file", (dir.path() / "vi.bin").string()})
                .exit_code,
            0);
  ChildResult attr = RunCliOn(device_, {"--json", "get_device_attr", "--type", "VI_Dev_Attr"});
  EXPECT_EQ(JsonOut(attr)["attrbytes"], "YXR0cmlidXRlIGJsb2Nr") << Describe(attr);

  // The key is installed and never shown.
  const std::string key = "k3y-material-0123456789a";  // 24 bytes
  ASSERT_EQ(key.size(), 24u);
  WriteFile(dir.path() / "des.key", key);
  ChildResult put = RunCliOn(device_, {"put_3des_key", "--key-file",
                                       (dir.path() / "des.key").string()});
  EXPECT_EQ(put.exit_code, 0) << Describe(put);
  EXPECT_EQ(put.out.find("k3y"), std::string::npos);
  EXPECT_EQ(put.err.find("k3y"), std::string::npos);
}

TEST_F(CliDevice, OsdLogoIsSentOnlyWhenItIsABmp) {
  // A 2x2 24-bit bottom-up bitmap: 54 header bytes and two padded rows.
  std::string bmp = std::string("BM") + std::string(52, '\0') + std::string(16, '\x7f');
  auto put32 = [&bmp](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>(v >> (8 * i));
  };
  put32(2, static_cast<std::uint32_t>(bmp.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, 2);
  put32(22, 2);
  bmp[26] = 1;
  bmp[28] = 24;
  put32(34, 16);
  TempDir dir;
  WriteFile(dir.path() / "logo.bmp", bmp);
  ChildResult result = RunCliOn(device_, {"set_osd_logo", (dir.path() / "logo.bmp").string(),
                                          "--position", "RIGHT_BOTTOM"});
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
}

TEST_F(CliDevice, LoginUsesThePasswordFileOrTheEnvironmentAndStopsOnFailure) {
  // Without a login the device refuses: UNAUTHENTICATED is 64 + 16.
  ChildResult anonymous = RunCli({"--target", device_.target(), "rotate_video", "180"});
  EXPECT_EQ(anonymous.exit_code, 80) << Describe(anonymous);
  EXPECT_NE(anonymous.err.find("UNAUTHENTICATED"), std::string::npos);

  ChildResult from_env =
      RunCli({"--target", device_.target(), "--user", kUser, "rotate_video", "180"},
             {std::string("TESSADON_PASSWORD=") + kPassword});
  EXPECT_EQ(from_env.exit_code, 0) << Describe(from_env);

  ChildResult typed_login = RunCliOn(device_, {"--json", "login"});
  EXPECT_EQ(typed_login.exit_code, 0) << Describe(typed_login);
  EXPECT_EQ(JsonOut(typed_login)["status"], "SUCCESS");

  ChildResult wrong = RunCli({"--target", device_.target(), "--user", kUser, "rotate_video", "0"},
                             {"TESSADON_PASSWORD=not-the-password"});
  EXPECT_EQ(wrong.exit_code, 3) << Describe(wrong);
  EXPECT_NE(wrong.err.find("login"), std::string::npos);
  EXPECT_EQ(wrong.err.find("not-the-password"), std::string::npos);

  // No file, no environment, no terminal: a clear local error.
  ChildResult none = RunCli({"--target", device_.target(), "--user", kUser, "rotate_video", "0"});
  EXPECT_EQ(none.exit_code, 1) << Describe(none);
  EXPECT_NE(none.err.find("--password-file"), std::string::npos);
}

TEST(CliDeviceSlow, PasswordNeverAppearsInTheArgumentList) {
  SimDevice device({"--fault", "get_device_info=delay=1500"});
  for (bool from_env : {false, true}) {
    std::vector<std::string> argv = {TESSADON_CLI_PATH, "--target", device.target(), "--user",
                                     kUser};
    std::vector<std::string> env;
    if (from_env) {
      env.push_back(std::string("TESSADON_PASSWORD=") + kPassword);
    } else {
      argv.insert(argv.end(), {"--password-file", device.password_file().string()});
    }
    argv.push_back("get_device_info");
    ChildProcess cli(argv, env);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string cmdline =
        ReadFile("/proc/" + std::to_string(cli.pid()) + "/cmdline");
    EXPECT_FALSE(cmdline.empty());
    EXPECT_EQ(cmdline.find(kPassword), std::string::npos);
    ChildResult result;
    ASSERT_TRUE(cli.Wait(std::chrono::seconds(30), &result));
    EXPECT_EQ(result.exit_code, 0) << Describe(result);
    EXPECT_EQ(result.out.find(kPassword), std::string::npos);
    EXPECT_EQ(result.err.find(kPassword), std::string::npos);
  }
}

TEST(CliDeviceSlow, RpcErrorsExitWith64PlusTheStatusCode) {
  SimDevice device({"--fault", "get_device_info=delay=3000", "--fault",
                    "take_snapshot=PERMISSION_DENIED"});
  ChildResult late = RunCli({"--target", device.target(), "--timeout", "0.3", "get_device_info"});
  EXPECT_EQ(late.exit_code, 64 + 4) << Describe(late);
  EXPECT_NE(late.err.find("DEADLINE_EXCEEDED"), std::string::npos);

  ChildResult denied = RunCliOn(device, {"take_snapshot"});
  EXPECT_EQ(denied.exit_code, 64 + 7) << Describe(denied);
  EXPECT_NE(denied.err.find("PERMISSION_DENIED"), std::string::npos);

  ChildResult unreachable = RunCli({"--target", "127.0.0.1:1", "get_device_info"});
  EXPECT_EQ(unreachable.exit_code, 64 + 14) << Describe(unreachable);
  EXPECT_NE(unreachable.err.find("UNAVAILABLE"), std::string::npos);
}

}  // namespace
}  // namespace tessadon_test
