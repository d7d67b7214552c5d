// The methods that carry byte blocks: I2C memory, the key, attribute and
// preference blocks, the OSD logo and the serial port.
#include "sample_calls.h"
#include "sim_test_support.h"

namespace tessadon_test {
namespace {

using BlockMethodsTest = LoggedInSim;

// Takes a std::string, so zero bytes inside the block are kept.
pb::RawData Raw(const std::string& bytes) {
  pb::RawData r;
  r.set_data(bytes);
  return r;
}

TEST_F(BlockMethodsTest, IicMemoryHasItsConfiguredSize) {
  Start({"--iic-bytes", "8"});
  pb::RawData memory;
  ASSERT_TRUE(Get(&Stub::read_iic_user_data, pb::EmptyMessage(), &memory).ok());
  // Memory that was never written reads as zeros at its full size, not as an empty block.
  EXPECT_EQ(memory.data(), std::string(8, '\0'));
  EXPECT_EQ(Set(&Stub::write_iic_user_data, Raw("ABCDEFGH")), pb::SUCCESS);
  // A short write replaces the beginning and keeps the rest, so "xy" over "ABCDEFGH" gives
  // "xyCDEFGH".
  EXPECT_EQ(Set(&Stub::write_iic_user_data, Raw("xy")), pb::SUCCESS);
  // Nine bytes do not fit into eight. The write is refused as a whole, not cut short, and the read
  // below finds no trace of it.
  EXPECT_EQ(Set(&Stub::write_iic_user_data, Raw("123456789")), pb::FAILURE);
  ASSERT_TRUE(Get(&Stub::read_iic_user_data, pb::EmptyMessage(), &memory).ok());
  EXPECT_EQ(memory.data(), "xyCDEFGH");
}

TEST_F(BlockMethodsTest, TripleDesKeyHasTwoOrThreeKeysAndIsNeverShown) {
  Start();
  // Lengths on both sides of the two accepted ones, 16 and 24, along with nothing, a single 8-byte
  // key and four of them.
  for (std::size_t size : {0, 8, 15, 17, 23, 25, 32})
    EXPECT_EQ(Set(&Stub::put_3des_key, Raw(std::string(size, 'q'))), pb::FAILURE) << size;
  EXPECT_EQ(StateOf(state_.path())["3des_key"]["installed"], false);
  const std::string key = "K3y-0f-tw0-halv3s";  // 17 bytes: refused
  EXPECT_EQ(Set(&Stub::put_3des_key, Raw(key)), pb::FAILURE);
  // Cut to 16 and then to 24 bytes below. Both keys begin with the same 16 bytes, so one search
  // for these finds either key.
  const std::string good = "SIXTEEN-BYTE-KEY-AND-8-MORE";
  EXPECT_EQ(Set(&Stub::put_3des_key, Raw(good.substr(0, 16))), pb::SUCCESS);
  EXPECT_EQ(Set(&Stub::put_3des_key, Raw(good.substr(0, 24))), pb::SUCCESS);

  const auto key_file = state_.path() / "3des.key";
  // The comparison is exact: read and write for the owner, and no bit for group or others.
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Run as a separate process while the simulator is still up, so the state has to be readable
  // from outside at that time.
  ChildResult status = RunChild({SimPath(), "status", "--state", state_.path().string()});
  ASSERT_EQ(status.exit_code, 0);
  nlohmann::json report = nlohmann::json::parse(status.out);
  // The second key has replaced the first.
  EXPECT_EQ(report["3des_key"]["bytes"], 24);
  // Stopping first means the log read next covers the whole run.
  ASSERT_EQ(sim_->Stop(), 0);
  const std::string log = sim_->Log();
  EXPECT_NE(log.find("key of 24 bytes"), std::string::npos) << log;
  for (const std::string& where : {log, status.out}) {
    EXPECT_EQ(where.find(good.substr(0, 16)), std::string::npos);
    // These hex digits contain no letters, so the search works for upper and lower case alike.
    EXPECT_EQ(where.find("534958"), std::string::npos);  // "SIX" in hex
    EXPECT_EQ(where.find(kSimPassword), std::string::npos);
  }
  // Nor the password hash or salt.
  std::ifstream credentials(state_.path() / "credentials");
  // Hash and salt are taken from the state folder, so the search uses the values of this very run.
  nlohmann::json stored = nlohmann::json::parse(credentials);
  EXPECT_EQ(status.out.find(stored["hash"].get<std::string>()), std::string::npos);
  EXPECT_EQ(status.out.find(stored["salt"].get<std::string>()), std::string::npos);
}

// A null pointer leaves the optional attrbytes unset, which is how a read request is made. The
// bytes are a C string and end at the first zero byte.
pb::DeviceAttrs Attrs(pb::DeviceAttrs::DeviceAttrType type, int channel, const char* bytes) {
  pb::DeviceAttrs a;
  a.set_deviceattrtype(type);
  a.set_channel(channel);
  if (bytes != nullptr) a.set_attrbytes(bytes);
  return a;
}

TEST_F(BlockMethodsTest, AttributeBlocksAreKeptPerTypeAndChannel) {
  // With two channels, 0 and 1 are valid; 2 and -1 are the nearest values outside.
  Start({"--channels", "2"});
  pb::DeviceAttrs got;
  ASSERT_TRUE(Get(&Stub::get_device_attr, Attrs(pb::DeviceAttrs::ISP_CSC_attr, 1, nullptr), &got)
                  .ok());
  // A block that was never set comes back present but empty, and the presence check tells this
  // apart from a missing field.
  EXPECT_TRUE(got.has_attrbytes());
  EXPECT_EQ(got.attrbytes(), "");
  // The three blocks written here differ in type or in channel, so storing by just one of the two
  // would make a later read return the wrong text.
  EXPECT_EQ(Set(&Stub::set_device_attr, Attrs(pb::DeviceAttrs::ISP_CSC_attr, 1, "csc-1")),
            pb::SUCCESS);
  EXPECT_EQ(Set(&Stub::set_device_attr, Attrs(pb::DeviceAttrs::ISP_CSC_attr, 0, "csc-0")),
            pb::SUCCESS);
  EXPECT_EQ(Set(&Stub::set_device_attr, Attrs(pb::DeviceAttrs::VI_Dev_Attr, 1, "vi-1")),
            pb::SUCCESS);
  EXPECT_EQ(Set(&Stub::set_device_attr, Attrs(pb::DeviceAttrs::VI_Dev_Attr, 2, "x")), pb::FAILURE);
  EXPECT_EQ(Set(&Stub::set_device_attr, Attrs(pb::DeviceAttrs::VI_Dev_Attr, -1, "x")), pb::FAILURE);
  // DeviceAttrs has no status field, so a refused read is reported as a gRPC error, while a
  // refused write answers FAILURE.
  EXPECT_EQ(Get(&Stub::get_device_attr, Attrs(pb::DeviceAttrs::VI_Dev_Attr, 2, nullptr), &got)
                .error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  // Bytes sent along with a read neither change the stored block nor appear in the answer.
  ASSERT_TRUE(
      Get(&Stub::get_device_attr, Attrs(pb::DeviceAttrs::ISP_CSC_attr, 1, "ignored"), &got).ok());
  EXPECT_EQ(got.attrbytes(), "csc-1");
  EXPECT_EQ(got.channel(), 1);
  EXPECT_EQ(got.deviceattrtype(), pb::DeviceAttrs::ISP_CSC_attr);
  ASSERT_TRUE(Get(&Stub::get_device_attr, Attrs(pb::DeviceAttrs::VI_Dev_Attr, 1, nullptr), &got)
                  .ok());
  EXPECT_EQ(got.attrbytes(), "vi-1");
}

// prefbytes is a required field, so a read request has to set it too, if only to an empty string.
pb::AppPref Pref(pb::AppPref::AppPrefType type, const std::string& bytes) {
  pb::AppPref p;
  p.set_preftype(type);
  p.set_prefbytes(bytes);
  return p;
}

TEST_F(BlockMethodsTest, PreferenceBlocksAreKeptPerTypeUntilReset) {
  Start();
  pb::AppPref got;
  ASSERT_TRUE(Get(&Stub::get_app_pref, Pref(pb::AppPref::KRTA_GPIO_PREF, ""), &got).ok());
  EXPECT_EQ(got.prefbytes(), "");
  // The length is given because the first byte is zero and would otherwise end the string at once.
  const std::string binary("\x00\xff\x10pref", 7);
  EXPECT_EQ(Set(&Stub::set_app_pref, Pref(pb::AppPref::KRTA_GPIO_PREF, binary)), pb::SUCCESS);
  EXPECT_EQ(Set(&Stub::set_app_pref, Pref(pb::AppPref::KRTA_NTP_CONF, "ntp")), pb::SUCCESS);
  // A second write replaces the block instead of adding to it: "ntp2" is read back, which is 6e 74
  // 70 32 in the state report.
  EXPECT_EQ(Set(&Stub::set_app_pref, Pref(pb::AppPref::KRTA_NTP_CONF, "ntp2")), pb::SUCCESS);
  ASSERT_TRUE(Get(&Stub::get_app_pref, Pref(pb::AppPref::KRTA_GPIO_PREF, ""), &got).ok());
  EXPECT_EQ(got.prefbytes(), binary);
  EXPECT_EQ(got.preftype(), pb::AppPref::KRTA_GPIO_PREF);
  ASSERT_TRUE(Get(&Stub::get_app_pref, Pref(pb::AppPref::KRTA_NTP_CONF, ""), &got).ok());
  EXPECT_EQ(got.prefbytes(), "ntp2");
  EXPECT_EQ(StateOf(state_.path())["app_prefs"]["KRTA_NTP_CONF"]["hex"], "6e747032");

  EXPECT_EQ(Set(&Stub::resetPrefs, pb::EmptyMessage()), pb::SUCCESS);
  for (auto type : {pb::AppPref::KRTA_GPIO_PREF, pb::AppPref::KRTA_NTP_CONF}) {
    ASSERT_TRUE(Get(&Stub::get_app_pref, Pref(type, ""), &got).ok());
    EXPECT_EQ(got.prefbytes(), "");
  }
}

TEST_F(BlockMethodsTest, OsdLogoMustBeAWellFormedBmpThatFitsTheFrame) {
  Start({"--frame-width", "64", "--frame-height", "48"});
  pb::OSDMessage logo;
  logo.set_position(pb::OSDMessage::RIGHT_BOTTOM);
  // Exactly as wide as the frame, so the limit itself is accepted; 65 wide or 49 high is one pixel
  // too many.
  std::string bmp = MakeBmp(64, 2);
  std::string wrong_size = bmp;
  // Byte 2 is the lowest byte of the file size in a BMP header, so the header now claims one byte
  // more than there is.
  wrong_size[2] = static_cast<char>(wrong_size[2] + 1);
  std::string bad_offset = bmp;
  // Byte 10 is the lowest byte of the offset at which the pixel data starts.
  bad_offset[10] = static_cast<char>(0xf0);
  for (const std::string& bad : {std::string(), std::string("BM"), bmp.substr(0, bmp.size() - 1),
                                 "XY" + bmp.substr(2), wrong_size, bad_offset, MakeBmp(65, 2),
                                 MakeBmp(2, 49)}) {
    logo.set_bmpfilebytes(bad);
    EXPECT_EQ(Set(&Stub::set_osd_logo, logo), pb::FAILURE) << bad.size();
  }
  // None of the refused images may leave anything in the state.
  EXPECT_TRUE(StateOf(state_.path())["osd_logo"].is_null());
  logo.set_bmpfilebytes(bmp);
  EXPECT_EQ(Set(&Stub::set_osd_logo, logo), pb::SUCCESS);
  nlohmann::json stored = StateOf(state_.path())["osd_logo"];
  EXPECT_EQ(stored["position"], "RIGHT_BOTTOM");
  EXPECT_EQ(stored["bytes"], bmp.size());
  EXPECT_EQ(stored["width"], 64);
}

TEST_F(BlockMethodsTest, SerialLoopbackAnswersTheSameBytesUpToItsLimit) {
  Start();
  pb::RawData answer;
  // Eight bytes with a zero in second place, so an answer cut at the zero would be noticed.
  const std::string bytes("\x02\x00hello\x03", 8);
  ASSERT_TRUE(Get(&Stub::write_serial_port, Raw(bytes), &answer).ok());
  EXPECT_EQ(answer.data(), bytes);
  // 4096 bytes is the largest block accepted; one more is an error whose text names the limit.
  ASSERT_TRUE(Get(&Stub::write_serial_port, Raw(std::string(4096, 's')), &answer).ok());
  EXPECT_EQ(answer.data().size(), 4096u);
  grpc::Status status = Get(&Stub::write_serial_port, Raw(std::string(4097, 's')), &answer);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(status.error_message().find("4096"), std::string::npos);
}

TEST(SerialDeviceTest, SilentDeviceAnswersNothing) {
  TempDir state;
  ASSERT_EQ(InitState(state.path()).exit_code, 0);
  SimProcess sim(state.path(), {"--serial", "silent"});
  ASSERT_TRUE(sim.started()) << sim.Log();
  auto stub = sim.Client(true);
  pb::RawData answer;
  Deadline context;
  // Silence is not a failure: the call succeeds with an empty answer.
  ASSERT_TRUE(stub->write_serial_port(&context, Raw("ping"), &answer).ok());
  EXPECT_EQ(answer.data(), "");
}

}  // namespace
}  // namespace tessadon_test
