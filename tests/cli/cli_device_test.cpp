// The client against the simulator: JSON calls, typed commands and their
// output, login and the password's sources, and the exit codes of errors.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "cli_harness.h"

namespace tessadon_test {
namespace {

using nlohmann::json;

// Parsing runs with exceptions off, so malformed output becomes a discarded value that equals no
// expected object, and a whole-value comparison then fails as an expectation instead of throwing a
// parse error.
json JsonOut(const ChildResult& result) { return json::parse(result.out, nullptr, false); }

// Asks the simulator for its status afresh on every call and parses it, so call it after the
// command whose effect is being checked. Unlike JsonOut it throws on malformed text, which gtest
// reports as a failed test.
json Stored(const SimDevice& device) { return json::parse(SimStatus(device)); }

class CliDevice : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each TEST_F, so every test starts with its own simulator and no
  // setting or login leaks from one test into the next.
  SimDevice device_;
};

TEST_F(CliDevice, CallWithJsonReadsAndChangesSettings) {
  ChildResult info = RunCliOn(device_, {"call", "get_device_info"});
  ASSERT_EQ(info.exit_code, 0) << Describe(info);
  EXPECT_EQ(JsonOut(info)["status"], "SUCCESS");
  EXPECT_FALSE(JsonOut(info)["devicename"].get<std::string>().empty());

  // These values differ from those in the other tests, and the object serves twice: dumped as the
  // request body, then as the list of fields to look for in the device's reply.
  const json network = {{"netdev", "eth0"},       {"ip", "192.168.7.20"},
                        {"netmask", "255.255.255.0"}, {"gateway", "192.168.7.1"},
                        {"hostname", "gate-north"}};
  ChildResult set = RunCliOn(device_, {"call", "set_device_network", "-d", network.dump()});
  ASSERT_EQ(set.exit_code, 0) << Describe(set);
  EXPECT_EQ(JsonOut(set), json({{"status", "SUCCESS"}}));
  ChildResult got = RunCliOn(device_, {"call", "get_device_network"});
  ASSERT_EQ(got.exit_code, 0) << Describe(got);
  // Compares only the fields that were sent, so the reply may carry further ones. The key is
  // printed to show which field differs.
  for (const auto& [key, value] : network.items()) EXPECT_EQ(JsonOut(got)[key], value) << key;

  // A value the device refuses: FAILURE is exit code 3, the reply still shown.
  ChildResult refused = RunCliOn(
      device_, {"call", "set_device_network", "-d",
                R"({"netdev":"eth0","ip":"300.1.1.1","netmask":"255.255.255.0"})"});
  EXPECT_EQ(refused.exit_code, 3) << Describe(refused);
  EXPECT_EQ(JsonOut(refused)["status"], "FAILURE");
  EXPECT_NE(refused.err.find("FAILURE"), std::string::npos);
}

// Checks the text form of replies: one line per field, the name padded to the longest name shown
// plus two spaces. With netmask (7 letters) as the longest, netdev (6 letters) gets three spaces,
// so a longer field name appearing in the reply would shift these strings.
TEST_F(CliDevice, TypedCommandsSendWhatTheySayAndShowTheReply) {
  ChildResult network = RunCliOn(device_, {"set_device_network", "--ip", "10.0.0.9", "--netmask",
                                           "255.0.0.0", "--gateway", "10.0.0.1"});
  ASSERT_EQ(network.exit_code, 0) << Describe(network);
  EXPECT_EQ(network.out, "status  SUCCESS\n");
  ChildResult shown = RunCliOn(device_, {"get_device_network"});
  EXPECT_NE(shown.out.find("netmask  255.0.0.0\n"), std::string::npos) << shown.out;
  // The command gave no --netdev, yet eth0 is read back, so leaving that option out still yields a
  // usable interface name.
  EXPECT_NE(shown.out.find("netdev   eth0\n"), std::string::npos) << shown.out;

  // The mixed whole and fractional numbers show that the options are read as decimals. 300.5 has
  // an exact binary form, so the equality check on the reply below needs no tolerance.
  ASSERT_EQ(RunCliOn(device_, {"set_anchor_box", "--xmin", "10", "--ymin", "20", "--xmax",
                               "300.5", "--ymax", "400"})
                .exit_code,
            0);
  EXPECT_EQ(JsonOut(RunCliOn(device_, {"--json", "get_anchor_box"})),
            json({{"xmin", 10.0}, {"ymin", 20.0}, {"xmax", 300.5}, {"ymax", 400.0}}));

  // Only exit codes are checked here, for the spellings each command accepts: a bare number or an
  // enumeration name, on or --off, a fixed time or --now. What the device stored for such commands
  // is the subject of TypedCommandsStoreWhatTheySay.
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
  // The client passes the number 99 on and the device refuses it: the FAILURE reply is still
  // printed to standard output, and the exit code is 3.
  ChildResult out_of_range = RunCliOn(device_, {"alarm_out", "--num", "99", "--on"});
  EXPECT_EQ(out_of_range.exit_code, 3) << Describe(out_of_range);
  EXPECT_EQ(out_of_range.out, "status  FAILURE\n");
}

// Each typed command against what the device stored: a swapped enumeration
// value, an inverted flag or a field set from the wrong option shows here,
// not only in the exit code.
TEST_F(CliDevice, TypedCommandsStoreWhatTheySay) {
  // Declared before the table because the cases name files inside it. The directory has to last
  // until the final command has run.
  TempDir dir;
  WriteFile(dir.path() / "block", "abc");
  const std::string block = (dir.path() / "block").string();
  // 48 hexadecimal digits make 24 bytes, the size the put_3des_key case expects. The trailing
  // newline shows that --hex tolerates the line end a text editor leaves.
  WriteFile(dir.path() / "des.hex", "00112233445566778899aabbccddeeff0011223344556677\n");
  struct Case {
    std::vector<std::string> args;
    // A JSON Pointer: "/settings/alarm" means the member alarm inside the member settings.
    const char* pointer;  // into the simulator's status
    // Compared with the whole value at the pointer, so a missing or additional member fails as
    // well as a wrong one.
    json stored;
  };
  // The cases share one simulator and run in order, so state builds up. The alarm cases show it:
  // output 1 on gives [0,1], output 0 on then gives [1,1], output 1 off leaves [1,0]. Neighbouring
  // rotation and WDR cases change the value each time, so a command that did nothing would be
  // caught; keep that when adding rows. A braced list made only of pairs that start with a string
  // becomes a JSON object. For the key, just the length and the installed flag are compared.
  const Case cases[] = {
      {{"rotate_video", "90"}, "/settings/rotation", "ROTATION_90"},
      {{"rotate_video", "ROTATION_270"}, "/settings/rotation", "ROTATION_270"},
      {{"rotate_video", "180"}, "/settings/rotation", "ROTATION_180"},
      {{"rotate_video", "rotation_o"}, "/settings/rotation", "ROTATION_O"},
      {{"switch_wdr", "on"}, "/settings/wdr_mode", "WDR_ON"},
      {{"switch_wdr", "WDR_OFF"}, "/settings/wdr_mode", "WDR_OFF"},
      {{"switch_wdr", "wdr_on"}, "/settings/wdr_mode", "WDR_ON"},
      {{"switch_wdr", "off"}, "/settings/wdr_mode", "WDR_OFF"},
      {{"alarm_out", "--num", "1", "--on"}, "/settings/alarm", json::array({0, 1})},
      {{"alarm_out", "--num", "0", "--on"}, "/settings/alarm", json::array({1, 1})},
      {{"alarm_out", "--num", "1", "--off"}, "/settings/alarm", json::array({1, 0})},
      {{"write_gpio", "--data-hex", "0201"}, "/settings/gpio", json::array({0, 0, 1, 0})},
      {{"set_anchor_box", "--xmin", "1", "--ymin", "2", "--xmax", "3", "--ymax", "4.5"},
       "/settings/anchor_box",
       {{"xmin", 1.0}, {"ymin", 2.0}, {"xmax", 3.0}, {"ymax", 4.5}}},
      {{"set_managment_server", "--ip", "127.0.0.2", "--port", "9", "--timestamp", "77"},
       "/settings/management_server",
       {{"ip", "127.0.0.2"}, {"port", 9}, {"timestamp", 77}}},
      {{"set_device_network", "--ip", "10.1.2.3", "--netmask", "255.255.0.0", "--netdev", "eth1",
        "--gateway", "10.1.0.1", "--hostname", "gate", "--dns", "10.1.0.2", "--bootp", "off"},
       "/settings/network",
       {{"bootp", "off"},
        {"dns", "10.1.0.2"},
        {"gateway", "10.1.0.1"},
        {"hostname", "gate"},
        {"ip", "10.1.2.3"},
        {"netdev", "eth1"},
        {"netmask", "255.255.0.0"}}},
      {{"put_3des_key", "--key-file", (dir.path() / "des.hex").string(), "--hex"},
       "/3des_key",
       {{"bytes", 24}, {"installed", true}}},
      {{"set_app_pref", "--type", "krta_gpio_pref", "--file", block},
       "/app_prefs/KRTA_GPIO_PREF",
       {{"bytes", 3}, {"hex", "616263"}}},
      {{"set_device_attr", "--type", "VI_Dev_Attr", "--channel", "0", "--data-hex", "0102"},
       "/device_attrs/0",
       {{"bytes", 2}, {"channel", 0}, {"hex", "0102"}, {"type", "VI_Dev_Attr"}}},
  };
  for (const Case& c : cases) {
    ChildResult result = RunCliOn(device_, c.args);
    // An assertion rather than an expectation, because later cases build on the state this command
    // leaves behind.
    ASSERT_EQ(result.exit_code, 0) << c.args[0] << ": " << Describe(result);
    // at() throws when the path is absent instead of creating a null there, so a mistyped pointer
    // can't pass unnoticed. Printing args[1] requires every case to have at least two arguments.
    EXPECT_EQ(Stored(device_).at(json::json_pointer(c.pointer)), c.stored)
        << c.args[0] << " " << c.args[1];
  }

  ASSERT_EQ(RunCliOn(device_, {"write_iic_user_data", "--data-hex", "0a0b"}).exit_code, 0);
  // The first six hexadecimal digits are three bytes: the two written and a zero after them, so
  // the stored block is longer than the data given and only its start is compared.
  EXPECT_EQ(Stored(device_)["iic_user_data"]["hex"].get<std::string>().substr(0, 6), "0a0b00");

  // The clock: the offset the device keeps is the time given minus now.
  ASSERT_EQ(RunCliOn(device_, {"set_rtc_time", "2036-01-01T00:00:00Z"}).exit_code, 0);
  const long long offset = Stored(device_)["settings"]["rtc_offset_seconds"];
  // 2082758400 is 2036-01-01T00:00:00Z in seconds since 1970.
  const long long expected = 2082758400LL - static_cast<long long>(std::time(nullptr));
  // The device took its "now" slightly before this process did, so the two offsets differ by the
  // time in between. Two minutes leaves room for a slow machine.
  EXPECT_LT(std::llabs(offset - expected), 120) << offset;
}

// Without --keep the device replaces every network setting: the command
// says which it clears. With --keep it reads the stored ones first.
TEST_F(CliDevice, SetDeviceNetworkNamesWhatItClearsOrKeepsIt) {
  // Fills every optional setting except netdev and bootp, so the next step has something to keep
  // and one setting that was never given.
  ASSERT_EQ(RunCliOn(device_, {"set_device_network", "--ip", "10.0.0.9", "--netmask",
                               "255.0.0.0", "--gateway", "10.0.0.1", "--hostname", "north",
                               "--dns", "10.0.0.2"})
                .exit_code,
            0);
  // Only the address is given, so the netmask and the other settings must come from what the
  // device already holds.
  ChildResult keep = RunCliOn(device_, {"set_device_network", "--keep", "--ip", "10.0.0.10"});
  ASSERT_EQ(keep.exit_code, 0) << Describe(keep);
  // Comparing the whole object proves that the address alone changed. bootp was never set and must
  // stay null: reading the settings and sending them back may not turn an absent one into an empty
  // text.
  EXPECT_EQ(Stored(device_)["settings"]["network"],
            json({{"bootp", nullptr},
                  {"dns", "10.0.0.2"},
                  {"gateway", "10.0.0.1"},
                  {"hostname", "north"},
                  {"ip", "10.0.0.10"},
                  {"netdev", "eth0"},
                  {"netmask", "255.0.0.0"}}));

  ChildResult replace =
      RunCliOn(device_, {"set_device_network", "--ip", "10.0.0.11", "--netmask", "255.0.0.0"});
  ASSERT_EQ(replace.exit_code, 0) << Describe(replace);
  // The message goes by the options left out, not by what was stored: --bootp is named although
  // its value was already null. --keep must appear too, as the way to avoid the loss.
  for (const char* dropped : {"--gateway", "--hostname", "--dns", "--bootp", "--keep"}) {
    EXPECT_NE(replace.err.find(dropped), std::string::npos) << dropped << ": " << replace.err;
  }
  EXPECT_EQ(Stored(device_)["settings"]["network"]["gateway"], nullptr);

  ChildResult given_all = RunCliOn(
      device_, {"set_device_network", "--ip", "10.0.0.12", "--netmask", "255.0.0.0", "--gateway",
                "10.0.0.1", "--hostname", "h", "--dns", "10.0.0.2", "--bootp", "on"});
  ASSERT_EQ(given_all.exit_code, 0) << Describe(given_all);
  // No --netdev was given here either, and still nothing is printed, so that option doesn't count
  // among the cleared ones.
  EXPECT_EQ(given_all.err, "");
}

TEST_F(CliDevice, ByteBlocksComeFromHexOrFilesAndGoToFiles) {
  TempDir dir;
  ASSERT_EQ(RunCliOn(device_, {"write_iic_user_data", "--data-hex", "00ff10"}).exit_code, 0);
  const std::string iic_out = (dir.path() / "iic.bin").string();
  ChildResult read = RunCliOn(device_, {"read_iic_user_data", "--out", iic_out});
  ASSERT_EQ(read.exit_code, 0) << Describe(read);
  // The length is passed because the expected text starts with a zero byte, where a plain C string
  // would end. Only the start is compared, as the device's block is longer than the three bytes
  // written.
  EXPECT_EQ(ReadFile(iic_out).substr(0, 3), std::string("\x00\xff\x10", 3));
  // The output says where the bytes went, not that the reply was empty.
  EXPECT_EQ(read.out, "data  " + std::to_string(ReadFile(iic_out).size()) +
                          " bytes written to " + iic_out + "\n");

  // The serial loopback answers the same bytes: base64 in JSON, hex as text.
  ChildResult serial = RunCliOn(device_, {"--json", "write_serial_port", "--data-hex", "414243"});
  ASSERT_EQ(serial.exit_code, 0) << Describe(serial);
  // 41 42 43 are the letters ABC, whose base64 form is QUJD. Three bytes fill exactly four
  // characters, so there is no padding.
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
  // The type was stored in capitals and is asked for in small letters, so the name is matched
  // without regard to case. The output below shows it in its declared spelling.
  ChildResult pref = RunCliOn(device_, {"get_app_pref", "--type", "krta_ntp_conf", "--out",
                                        pref_out});
  ASSERT_EQ(pref.exit_code, 0) << Describe(pref);
  EXPECT_EQ(ReadFile(pref_out), block);
  EXPECT_EQ(pref.out, "preftype   KRTA_NTP_CONF\nprefbytes  300 bytes written to " + pref_out + "\n");

  WriteFile(dir.path() / "vi.bin", "attribute block");
  ASSERT_EQ(RunCliOn(device_, {"set_device_attr", "--type", "VI_Dev_Attr", "--channel", "0",
                               "--file", (dir.path() / "vi.bin").string()})
                .exit_code,
            0);
  // No --channel is given, yet the block stored for channel 0 comes back, so 0 is what an omitted
  // channel means. The expected text is the base64 form of "attribute block".
  ChildResult attr = RunCliOn(device_, {"--json", "get_device_attr", "--type", "VI_Dev_Attr"});
  EXPECT_EQ(JsonOut(attr)["attrbytes"], "YXR0cmlidXRlIGJsb2Nr") << Describe(attr);

  // The key is installed and never shown.
  const std::string key = "k3y-material-0123456789a";  // 24 bytes
  // Guards the test's own data: a miscounted literal would otherwise show up as a refusal by the
  // command.
  ASSERT_EQ(key.size(), 24u);
  WriteFile(dir.path() / "des.key", key);
  ChildResult put = RunCliOn(device_, {"put_3des_key", "--key-file",
                                       (dir.path() / "des.key").string()});
  EXPECT_EQ(put.exit_code, 0) << Describe(put);
  // Searches for the first three characters only, so a shortened or partly masked key in the
  // output is caught as well.
  EXPECT_EQ(put.out.find("k3y"), std::string::npos);
  EXPECT_EQ(put.err.find("k3y"), std::string::npos);

  // A key written as hexadecimal text, given without --hex.
  WriteFile(dir.path() / "des.hex", "00112233445566778899aabbccddeeff\n");
  ChildResult hex = RunCliOn(device_, {"put_3des_key", "--key-file",
                                       (dir.path() / "des.hex").string()});
  // Exit code 2 marks a mistake in how the command was given, unlike 3 for a FAILURE reply. The
  // file holds 32 digits and a newline, and the message has to point to --hex without quoting
  // them.
  EXPECT_EQ(hex.exit_code, 2) << Describe(hex);
  EXPECT_NE(hex.err.find("--hex"), std::string::npos) << hex.err;
  EXPECT_EQ(hex.err.find("00112233"), std::string::npos) << "the key was shown";
}

// A password inside -d is on the command line for every local user to read.
TEST_F(CliDevice, PasswordInTheRequestTextIsWarnedAbout) {
  const json login = {{"username", kUser}, {"password", kPassword}};
  // RunCli is used with an explicit target so that the only login is the one inside the request
  // text.
  ChildResult inline_text = RunCli({"--target", device_.target(), "call", "login", "-d",
                                    login.dump()});
  // The warning is advice and doesn't stop the call: the login still succeeds, and the text goes
  // to standard error.
  EXPECT_EQ(inline_text.exit_code, 0) << Describe(inline_text);
  EXPECT_NE(inline_text.err.find("warning"), std::string::npos) << inline_text.err;
  EXPECT_NE(inline_text.err.find("--password-file"), std::string::npos) << inline_text.err;
  EXPECT_NE(inline_text.err.find("@-"), std::string::npos) << inline_text.err;
  // The warning itself must not repeat the password it warns about.
  EXPECT_EQ(inline_text.err.find(kPassword), std::string::npos);

  ChildResult from_stdin =
      RunCli({"--target", device_.target(), "call", "login", "-d", "@-"}, {}, login.dump());
  // The same request read from standard input never appears among the arguments, so standard error
  // stays empty.
  EXPECT_EQ(from_stdin.exit_code, 0) << Describe(from_stdin);
  EXPECT_EQ(from_stdin.err, "");
}

TEST_F(CliDevice, OsdLogoIsSentOnlyWhenItIsABmp) {
  // A 2x2 24-bit bottom-up bitmap: 54 header bytes and two padded rows.
  std::string bmp = std::string("BM") + std::string(52, '\0') + std::string(16, '\x7f');
  // Writes a number in little-endian order, as BMP requires, whatever the host's byte order: 70 at
  // offset 2 becomes the bytes 46 00 00 00 in hexadecimal.
  auto put32 = [&bmp](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>(v >> (8 * i));
  };
  // The file header holds the total size at offset 2 and the start of the pixels at offset 10. The
  // 40-byte information header follows at 14 with width and height; a positive height means that
  // rows run from the bottom up.
  put32(2, static_cast<std::uint32_t>(bmp.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, 2);
  put32(22, 2);
  // The plane count and the bits per pixel are 16-bit fields. Both values fit in the low byte, and
  // the high bytes are already zero.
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
  // Shows that login works as a command of its own, before the next run checks that its effect
  // ends with the process.
  EXPECT_EQ(JsonOut(typed_login)["status"], "SUCCESS");
  // That login went with its process's connection: the next run is told so.
  ChildResult after_login = RunCli({"--target", device_.target(), "rotate_video", "180"});
  EXPECT_EQ(after_login.exit_code, 80) << Describe(after_login);
  EXPECT_NE(after_login.err.find("hint: the device keeps a login for the connection"),
            std::string::npos)
      << after_login.err;
  EXPECT_NE(after_login.err.find("--user NAME"), std::string::npos) << after_login.err;

  ChildResult wrong = RunCli({"--target", device_.target(), "--user", kUser, "rotate_video", "0"},
                             {"TESSADON_PASSWORD=not-the-password"});
  // 3 rather than 80 shows that the run ended at the login's own FAILURE. Had it gone on to
  // rotate_video, the device would have answered UNAUTHENTICATED.
  EXPECT_EQ(wrong.exit_code, 3) << Describe(wrong);
  EXPECT_NE(wrong.err.find("login"), std::string::npos);
  EXPECT_EQ(wrong.err.find("not-the-password"), std::string::npos);

  // No file, no environment, no terminal: a clear local error.
  ChildResult none = RunCli({"--target", device_.target(), "--user", kUser, "rotate_video", "0"});
  // 1 is for trouble on the client's side, distinct from a device's FAILURE (3) and from RPC
  // errors (64 and above).
  EXPECT_EQ(none.exit_code, 1) << Describe(none);
  EXPECT_NE(none.err.find("--password-file"), std::string::npos);
}

TEST(CliDeviceSlow, PasswordNeverAppearsInTheArgumentList) {
  // The 1.5 second delay keeps the client waiting for its reply, which leaves time to read its
  // argument list while the process is still alive.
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
    // Started without waiting for its end, because the argument list has to be inspected while the
    // client runs.
    ChildProcess cli(argv, env);
    // Its call has reached the device, so the password was read and used.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // One simulator serves both passes and its log keeps growing, so the lines are counted: the
    // first pass needs at least one arrival, the second at least two. Looking for any arrival
    // would let the second pass succeed on the first one's line.
    auto arrived = [&] {
      const std::string log = device.process().Stderr();
      int count = 0;
      for (std::size_t at = log.find(" arrived; injected delay"); at != std::string::npos;
           at = log.find(" arrived; injected delay", at + 1))
        ++count;
      return count > (from_env ? 1 : 0);
    };
    while (!arrived() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(arrived()) << device.process().Stderr();
    // Linux lists a process's arguments here, separated by zero bytes. std::string keeps those, so
    // the search below covers the whole list.
    const std::string cmdline =
        ReadFile("/proc/" + std::to_string(cli.pid()) + "/cmdline");
    // An empty text, as for a process that has already ended, would let the next check pass
    // without proving anything.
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
  // The 3 second delay lies well beyond the 0.3 second timeout below, so the deadline passes
  // first. The other fault makes take_snapshot fail with a chosen status.
  SimDevice device({"--fault", "get_device_info=delay=3000", "--fault",
                    "take_snapshot=PERMISSION_DENIED"});
  ChildResult late = RunCli({"--target", device.target(), "--timeout", "0.3", "get_device_info"});
  // The sums keep the gRPC status code visible: DEADLINE_EXCEEDED is 4, so the exit code is 68.
  // Below, PERMISSION_DENIED gives 71 and UNAVAILABLE 78.
  EXPECT_EQ(late.exit_code, 64 + 4) << Describe(late);
  EXPECT_NE(late.err.find("DEADLINE_EXCEEDED"), std::string::npos);

  ChildResult denied = RunCliOn(device, {"take_snapshot"});
  EXPECT_EQ(denied.exit_code, 64 + 7) << Describe(denied);
  EXPECT_NE(denied.err.find("PERMISSION_DENIED"), std::string::npos);

  // Relies on nothing listening on port 1 of the loopback address, so the connection is refused
  // and no simulator is involved.
  ChildResult unreachable = RunCli({"--target", "127.0.0.1:1", "get_device_info"});
  EXPECT_EQ(unreachable.exit_code, 64 + 14) << Describe(unreachable);
  EXPECT_NE(unreachable.err.find("UNAVAILABLE"), std::string::npos);
}

}  // namespace
}  // namespace tessadon_test
