// Exact wire bytes, both ways: each row builds a message, which must encode
// to the given bytes; the bytes must decode back into an equal message.
#include <cmath>
#include <functional>

#include "test_support.h"

namespace msgtest {
namespace {

using google::protobuf::MessageLite;
using Maker = std::function<std::unique_ptr<MessageLite>()>;

// Returns a factory that builds and fills a new T on every call. T has to be named by the caller:
// it cannot be deduced from a lambda through std::function, and it also fixes what auto& means in
// the rows below.
template <class T>
Maker Make(std::function<void(T&)> fill) {
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    // The move hands the object over to a base-class pointer, since a unique_ptr cannot be copied.
    return std::unique_ptr<MessageLite>(std::move(m));
  };
}

// A negative int32 or enum is sign-extended to 64 bits before it is written as a varint. Each byte
// carries 7 bits: nine FF bytes give 63 set bits and the final 01 gives the last one, ten bytes in
// all.
constexpr const char* kTenByteMinusOne = "FF FF FF FF FF FF FF FF FF 01";

// Sets just the fields a plate needs to be complete. platecolorname is set although "unknown" is
// already its default, because a default that is merely read does not count as present. Rows add
// optional fields before or after this call; the order makes no difference to the bytes.
void MinimalPlate(pb::BasicPlateInfo& p) {
  p.set_plateno(""); p.set_platenobytes(""); p.set_platecolorname("unknown");
  p.set_xmin(0); p.set_ymin(0); p.set_xmax(0); p.set_ymax(0); p.set_confidence(0);
}
// 38 bytes: two empty strings of 2 bytes each, "unknown" with tag and length in 9, and five floats
// of 5 bytes each. Zero floats are written too, since proto2 writes whatever has been set. As a
// nested plate this gets the length byte 26, which is 38 in hex.
const std::string kMinimalPlate =
    "0A 00 12 00 1A 07 75 6E 6B 6E 6F 77 6E 25 00 00 00 00 2D 00 00 00 00 "
    "35 00 00 00 00 3D 00 00 00 00 45 00 00 00 00";
// Gives all five fields a present but empty or zero value. Rows then clear one of them to make the
// request incomplete or overwrite one to change its bytes, so both helper and hex constant have to
// change together.
void EmptyUpgrade(pb::UpgradeRequest& r) {
  r.set_filename(""); r.set_binarycontent(""); r.set_sha256("");
  r.set_fileop(pb::UpgradeRequest::NEW); r.set_modelresource(false);
}
// Ten bytes, two per field. In an UpgradeFile it is therefore preceded by 0A 0A: the first is the
// tag of field 1, the second is the length.
const std::string kEmptyUpgrade = "0A 00 12 00 1A 00 20 00 28 00";

// The hex must be the exact output, with fields in number order and the shortest varints, because
// it serves both as expected encoding and as parse input. The initialized flag decides whether the
// checked calls should succeed.
struct EncodeCase {
  const char* name;
  Maker make;
  std::string hex;
  bool initialized;
};

// Built on the first call, from inside a test, when the string constants joined into the rows
// already exist. Several rows separate presence from value: FAILURE set explicitly takes eleven
// bytes, while a status never set also reads FAILURE but writes nothing and is incomplete.
const std::vector<EncodeCase>& EncodeCases() {
  static const std::vector<EncodeCase> cases = {
      {"StatusResponse SUCCESS", Make<pb::StatusResponse>([](auto& m) { m.set_status(pb::SUCCESS); }),
       "08 00", true},
      {"StatusResponse FAILURE", Make<pb::StatusResponse>([](auto& m) { m.set_status(pb::FAILURE); }),
       std::string("08 ") + kTenByteMinusOne, true},
      {"StatusResponse never set", Make<pb::StatusResponse>([](auto&) {}), "", false},
      {"EmptyMessage", Make<pb::EmptyMessage>([](auto&) {}), "", true},
      {"UserMessage empty username",
       Make<pb::UserMessage>([](auto& m) { m.set_username(""); m.set_password("pw"); }),
       "0A 00 12 02 70 77", true},
      {"UserMessage username only", Make<pb::UserMessage>([](auto& m) { m.set_username("u"); }),
       "0A 01 75", false},
      {"RawData non-UTF-8 byte", Make<pb::RawData>([](auto& m) { m.set_data("\xFF"); }), "0A 01 FF",
       true},
      {"RawData empty", Make<pb::RawData>([](auto& m) { m.set_data(""); }), "0A 00", true},
      {"TimeRequest not a time", Make<pb::TimeRequest>([](auto& m) { m.set_timeutc("x"); }),
       "0A 01 78", true},
      {"DeviceNameRequest empty", Make<pb::DeviceNameRequest>([](auto& m) { m.set_name(""); }),
       "0A 00", true},
      {"DeviceIPMessage", Make<pb::DeviceIPMessage>([](auto& m) { m.set_ip("1.2"); }),
       "0A 03 31 2E 32", true},
      {"AnchorBox 1,2,3,4 (20 bytes)",
       Make<pb::AnchorBoxMessage>([](auto& m) {
         // Floats are stored as four little-endian bytes: 1.0f is 3F800000 and appears as 00 00 80
         // 3F. With one tag byte each, four floats take 20 bytes, and the row with three takes 15.
         m.set_xmin(1.0f); m.set_ymin(2.0f); m.set_xmax(3.0f); m.set_ymax(4.0f);
       }),
       "0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40 25 00 00 80 40", true},
      {"AnchorBox three of four (15 bytes)",
       Make<pb::AnchorBoxMessage>([](auto& m) { m.set_xmin(1.0f); m.set_ymin(-2.0f); m.set_ymax(0.5f); }),
       "0D 00 00 80 3F 15 00 00 00 C0 25 00 00 00 3F", false},
      {"RecogMode FINE", Make<pb::RecogMode>([](auto& m) { m.set_mode(pb::RecogMode::FINE); }),
       "08 01", true},
      {"RecogPref FINE", Make<pb::RecogPref>([](auto& m) { m.set_mode(pb::RecogPref::FINE); }),
       "08 01", true},
      {"RecogPref FINE maxsameinterval 300",
       Make<pb::RecogPref>([](auto& m) { m.set_mode(pb::RecogPref::FINE); m.set_maxsameinterval(300); }),
       "08 01 10 AC 02", true},
      {"AppPref basic, empty bytes",
       Make<pb::AppPref>([](auto& m) { m.set_preftype(pb::AppPref::KRTA_BASIC_PREF); m.set_prefbytes(""); }),
       "08 01 12 00", true},
      {"AppPref prefbytes only", Make<pb::AppPref>([](auto& m) { m.set_prefbytes(""); }), "12 00",
       false},
      {"DeviceAttrs channel 0",
       Make<pb::DeviceAttrs>([](auto& m) { m.set_deviceattrtype(pb::DeviceAttrs::ISP_CSC_attr); m.set_channel(0); }),
       "08 05 10 00", true},
      {"DeviceAttrs channel -1",
       Make<pb::DeviceAttrs>([](auto& m) { m.set_deviceattrtype(pb::DeviceAttrs::ISP_Exposure_Attr); m.set_channel(-1); }),
       std::string("08 01 10 ") + kTenByteMinusOne, true},
      {"DeviceAttrs channel never set",
       Make<pb::DeviceAttrs>([](auto& m) { m.set_deviceattrtype(pb::DeviceAttrs::ISP_Expose_Attr); }),
       "08 06", false},
      {"RotationMessage ROTATION_270",
       Make<pb::RotationMessage>([](auto& m) { m.set_rotatione(pb::RotationMessage::ROTATION_270); }),
       "08 03", true},
      {"WdrSwitchMessage WDR_ON", Make<pb::WdrSwitchMessage>([](auto& m) { m.set_wdrmode(pb::WdrSwitchMessage::WDR_ON); }),
       "08 01", true},
      {"ColorModeMessage GRAY", Make<pb::ColorModeMessage>([](auto& m) { m.set_mode(pb::ColorModeMessage::GRAY); }),
       "08 01", true},
      {"RTSPDimRequest DIM_1600_1200",
       Make<pb::RTSPDimRequest>([](auto& m) { m.set_dim(pb::RTSPDimRequest::DIM_1600_1200); }), "08 03", true},
      {"AlarmMessage 2 ALARM_OFF",
       Make<pb::AlarmMessage>([](auto& m) { m.set_alarmnum(2); m.set_alarmval(pb::AlarmMessage::ALARM_OFF); }),
       "08 02 10 00", true},
      {"AlarmMessage alarmval never set", Make<pb::AlarmMessage>([](auto& m) { m.set_alarmnum(2); }),
       "08 02", false},
      {"OSDMessage RIGHT_BOTTOM empty bmp",
       Make<pb::OSDMessage>([](auto& m) { m.set_position(pb::OSDMessage::RIGHT_BOTTOM); m.set_bmpfilebytes(""); }),
       "08 04 12 00", true},
      {"UpgradeRequest all empty", Make<pb::UpgradeRequest>(EmptyUpgrade), kEmptyUpgrade, true},
      {"UpgradeRequest without modelresource",
       Make<pb::UpgradeRequest>([](auto& m) { EmptyUpgrade(m); m.clear_modelresource(); }),
       "0A 00 12 00 1A 00 20 00", false},
      {"UpgradeRequest APPEND true",
       Make<pb::UpgradeRequest>([](auto& m) {
         // Setting a field again replaces its value and adds no second occurrence, so 20 00 28 00
         // becomes 20 01 28 01 at the same length.
         EmptyUpgrade(m); m.set_fileop(pb::UpgradeRequest::APPEND); m.set_modelresource(true);
       }),
       "0A 00 12 00 1A 00 20 01 28 01", true},
      {"UpgradeResponse OUTOF_SPACE",
       Make<pb::UpgradeResponse>([](auto& m) { m.set_code(pb::UpgradeResponse::OUTOF_SPACE); }), "08 02", true},
      {"UpgradeFile empty", Make<pb::UpgradeFile>([](auto&) {}), "", true},
      {"UpgradeFile two requests in order",
       Make<pb::UpgradeFile>([](auto& m) {
         EmptyUpgrade(*m.add_upgraderequests());
         EmptyUpgrade(*m.add_upgraderequests());
         // Index 1 is the request added last. Its filename grows from 0A 00 to 0A 01 62, one byte
         // more, so its length goes from 0A to 0B while the first request stays as it was.
         m.mutable_upgraderequests(1)->set_filename("b");
       }),
       "0A 0A " + kEmptyUpgrade + " 0A 0B 0A 01 62 12 00 1A 00 20 00 28 00", true},
      {"UpgradeFile second request lacks sha256",
       Make<pb::UpgradeFile>([](auto& m) {
         EmptyUpgrade(*m.add_upgraderequests());
         EmptyUpgrade(*m.add_upgraderequests());
         // Clearing removes both value and presence, so 1A 00 disappears and the length drops from
         // 10 to 8. One incomplete request makes the whole UpgradeFile incomplete, because the
         // check descends into repeated messages.
         m.mutable_upgraderequests(1)->clear_sha256();
       }),
       "0A 0A " + kEmptyUpgrade + " 0A 08 0A 00 12 00 20 00 28 00", false},
      {"BasicPlateInfo minimal (38 bytes)", Make<pb::BasicPlateInfo>(MinimalPlate), kMinimalPlate, true},
      {"BasicPlateInfo explicit \"unknown\" only",
       Make<pb::BasicPlateInfo>([](auto& m) { m.set_platecolorname("unknown"); }),
       "1A 07 75 6E 6B 6E 6F 77 6E", false},
      {"BasicPlateInfo direction -1",
       Make<pb::BasicPlateInfo>([](auto& m) { MinimalPlate(m); m.set_direction(-1); }),
       kMinimalPlate + " 50 " + kTenByteMinusOne, true},
      {"BasicPlateInfo with speed and tail fields, set in reverse order",
       Make<pb::BasicPlateInfo>([](auto& m) {
         // The setters run from the highest field number down, and MinimalPlate comes last, yet
         // the bytes come out in field order. Output order depends on the numbers, not on the
         // calls.
         m.set_seq(5); m.set_peernum(4); m.set_imagebuffer("I"); m.set_anchorboxno(3);
         m.set_platetype(2); m.set_direction(1);
         // Each mutable_speed() call returns the same Speed, so the three values end up in one
         // submessage of six bytes, 4A 06. The call alone already makes the field present: the row
         // with an empty speed writes 4A 00 and is incomplete because Speed has required fields of
         // its own.
         m.mutable_speed()->set_status(3); m.mutable_speed()->set_limitation(2);
         m.mutable_speed()->set_value(1);
         MinimalPlate(m);
       }),
       kMinimalPlate + " 4A 06 08 01 10 02 18 03 50 01 58 02 60 03 6A 01 49 70 04 78 05", true},
      {"BasicPlateInfo empty speed", Make<pb::BasicPlateInfo>([](auto& m) { MinimalPlate(m); m.mutable_speed(); }),
       kMinimalPlate + " 4A 00", false},
      {"PlateInfoRequest empty image, no plates",
       Make<pb::PlateInfoRequest>([](auto& m) { m.set_imagebuffer(""); }), "0A 00", true},
      {"PlateInfoRequest one minimal plate",
       Make<pb::PlateInfoRequest>([](auto& m) { MinimalPlate(*m.add_plateinfos()); m.set_imagebuffer(""); }),
       "0A 00 12 26 " + kMinimalPlate, true},
      {"PlateInfoRequest plate without image",
       Make<pb::PlateInfoRequest>([](auto& m) { MinimalPlate(*m.add_plateinfos()); }),
       "12 26 " + kMinimalPlate, false},
      {"DeviceInfoResponse set in reverse order",
       Make<pb::DeviceInfoResponse>([](auto& m) {
         // Again set backwards. The expected bytes run from status in field 1 to attr0 in field 9,
         // whose tag 4A is 9 times 8 plus 2.
         m.set_attr0("A"); m.set_startup(9); m.set_minversion(7); m.set_productno("p");
         m.set_version("v"); m.set_firmware("f"); m.set_ip("i"); m.set_devicename("d");
         m.set_status(pb::SUCCESS);
       }),
       "08 00 12 01 64 1A 01 69 22 01 66 2A 01 76 32 01 70 38 07 40 09 4A 01 41", true},
      {"DeviceInfoResponse minversion and startup -1",
       Make<pb::DeviceInfoResponse>([](auto& m) {
         // Each -1 takes the full ten bytes after its tag. attr0 is left unset and the row still
         // counts as complete, so that field is optional.
         m.set_status(pb::SUCCESS); m.set_devicename(""); m.set_ip(""); m.set_firmware("");
         m.set_version(""); m.set_productno(""); m.set_minversion(-1); m.set_startup(-1);
       }),
       std::string("08 00 12 00 1A 00 22 00 2A 00 32 00 38 ") + kTenByteMinusOne + " 40 " +
           kTenByteMinusOne,
       true},
      {"DeviceInfoResponse all but status",
       Make<pb::DeviceInfoResponse>([](auto& m) {
         // Without status, the output starts directly at field 2; a missing required field leaves
         // no placeholder in the bytes.
         m.set_devicename(""); m.set_ip(""); m.set_firmware(""); m.set_version("");
         m.set_productno(""); m.set_minversion(0);
       }),
       "12 00 1A 00 22 00 2A 00 32 00 38 00", false},
      {"NetworkMessage explicit eth0",
       Make<pb::NetworkMessage>([](auto& m) { m.set_netmask(""); m.set_ip(""); m.set_netdev("eth0"); }),
       "0A 04 65 74 68 30 12 00 1A 00", true},
      {"NetworkMessage empty bootp",
       Make<pb::NetworkMessage>([](auto& m) {
         // An optional string set to "" is still written, as 3A 00. The row before leaves bootp
         // unset and ends two bytes earlier.
         m.set_bootp(""); m.set_netmask(""); m.set_ip(""); m.set_netdev("eth0");
       }),
       "0A 04 65 74 68 30 12 00 1A 00 3A 00", true},
      {"NetworkMessage netdev never set",
       Make<pb::NetworkMessage>([](auto& m) { m.set_ip("a"); m.set_netmask("b"); }), "12 01 61 1A 01 62",
       false},
      {"ManagementServerRequest port 0, no timestamp",
       Make<pb::ManagementServerRequest>([](auto& m) { m.set_port(0); m.set_ip("a"); }), "0A 01 61 10 00",
       true},
      {"ManagementServerRequest timestamp -1",
       Make<pb::ManagementServerRequest>([](auto& m) { m.set_ip(""); m.set_port(1); m.set_timestamp(-1); }),
       std::string("0A 00 10 01 18 ") + kTenByteMinusOne, true},
      {"Speed", Make<pb::Speed>([](auto& m) { m.set_value(1); m.set_limitation(2); m.set_status(3); }),
       "08 01 10 02 18 03", true},
  };
  return cases;
}

// Each row goes both ways: build and encode, then decode the expected bytes through the partial
// parse, the checked parse and the array parse. Decoding starts from the table's bytes, not from
// the encoder's output, so an error shared by both directions cannot cancel itself out.
TEST(MsgWireVectors, EncodeAndDecode) {
  LogCapture quiet;  // the checked parse of incomplete rows logs an error
  for (const EncodeCase& c : EncodeCases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MessageLite> m = c.make();
    const std::string expected = Hex(c.hex);
    EXPECT_EQ(m->IsInitialized(), c.initialized);
    // Partial encoding is used because many rows lack required fields on purpose.
    EXPECT_EQ(ToHex(PartialBytes(*m)), NormHex(c.hex));
    EXPECT_EQ(m->ByteSizeLong(), expected.size());
    // GetCachedSize() only returns what the last size computation stored, so it has to come after
    // ByteSizeLong().
    EXPECT_EQ(m->GetCachedSize(), static_cast<int>(expected.size()));
    // Checked serialisation is kept to complete messages: on an incomplete one a debug build of
    // protobuf aborts the process.
    if (c.initialized) {
      std::string checked;
      EXPECT_TRUE(m->SerializeToString(&checked));
      EXPECT_EQ(checked, expected);
    }

    // New() is virtual, so it yields an empty message of the row's own class even through the base
    // pointer.
    std::unique_ptr<MessageLite> partial(m->New());
    ASSERT_TRUE(partial->ParsePartialFromString(expected));
    EXPECT_EQ(partial->IsInitialized(), c.initialized);
    EXPECT_EQ(ToHex(PartialBytes(*partial)), ToHex(expected));

    std::unique_ptr<MessageLite> checked(m->New());
    // The same bytes have just passed the partial parse, so a false result here can only come from
    // missing required fields.
    EXPECT_EQ(checked->ParseFromString(expected), c.initialized);
    // A separate message, so nothing left by the string parse can hide a failure. The length
    // parameter is an int, hence the cast.
    std::unique_ptr<MessageLite> from_array(m->New());
    EXPECT_EQ(from_array->ParseFromArray(expected.data(), static_cast<int>(expected.size())),
              c.initialized);
  }
}

// Encodings that are not the canonical ones but must decode to the given
// values, and what they are written back as.
struct DecodeCase {
  const char* name;
  Maker make_empty;
  std::string input;
  // Must be set in every row: the loop calls it without testing for null.
  std::function<void(const MessageLite&)> check;
  std::string reencoded;
};

// Lets typed checks share one table. The cast is unchecked, so T has to match the class given to
// Make in the same row.
template <class T>
std::function<void(const MessageLite&)> Check(std::function<void(const T&)> f) {
  return [f](const MessageLite& m) { f(static_cast<const T&>(m)); };
}

// Parsing accepts more forms than the encoder writes, and the last column shows what each is
// normalised to. The over-long varint 81 80 80 00 carries 1 in its lowest seven bits and zeros
// above, so it reads as 1 and is written back as 01. For a repeated scalar occurrence, each later
// value replaces the earlier one.
TEST(MsgWireVectors, DecodeNonCanonical) {
  const std::vector<DecodeCase> cases = {
      {"ten-byte -1 is FAILURE", Make<pb::StatusResponse>([](auto&) {}),
       std::string("08 ") + kTenByteMinusOne,
       Check<pb::StatusResponse>([](const auto& m) {
         EXPECT_TRUE(m.has_status()); EXPECT_EQ(m.status(), pb::FAILURE);
       }),
       std::string("08 ") + kTenByteMinusOne},
      {"five-byte FF FF FF FF 0F is FAILURE", Make<pb::StatusResponse>([](auto&) {}), "08 FF FF FF FF 0F",
       Check<pb::StatusResponse>([](const auto& m) {
         // Four FF bytes give 28 bits and 0F gives four more, which is FFFFFFFF. Cut to 32 bits
         // that is -1, so it counts as the listed FAILURE and is written back in the ten-byte
         // form.
         EXPECT_TRUE(m.has_status()); EXPECT_EQ(m.status(), pb::FAILURE);
         // Shows that the short form was accepted as an enum value and not put aside as an unknown
         // number.
         EXPECT_TRUE(m.unknown_fields().empty());
       }),
       std::string("08 ") + kTenByteMinusOne},
      {"last occurrence wins", Make<pb::StatusResponse>([](auto&) {}),
       std::string("08 00 08 ") + kTenByteMinusOne + " 08 00",
       Check<pb::StatusResponse>([](const auto& m) { EXPECT_EQ(m.status(), pb::SUCCESS); }), "08 00"},
      {"over-long varint for 1", Make<pb::RecogMode>([](auto&) {}), "08 81 80 80 00",
       Check<pb::RecogMode>([](const auto& m) { EXPECT_EQ(m.mode(), pb::RecogMode::FINE); }), "08 01"},
      {"modelresource 2 reads true", Make<pb::UpgradeRequest>([](auto&) {}),
       "0A 00 12 00 1A 00 20 01 28 02",
       Check<pb::UpgradeRequest>([](const auto& m) {
         // Any non-zero varint reads as true for a bool. The 2 itself is not kept, so it is
         // written back as 01.
         EXPECT_TRUE(m.modelresource()); EXPECT_EQ(m.fileop(), pb::UpgradeRequest::APPEND);
         EXPECT_TRUE(m.IsInitialized());
       }),
       "0A 00 12 00 1A 00 20 01 28 01"},
      {"UpgradeResponse 08 02", Make<pb::UpgradeResponse>([](auto&) {}), "08 02",
       Check<pb::UpgradeResponse>([](const auto& m) { EXPECT_EQ(m.code(), pb::UpgradeResponse::OUTOF_SPACE); }),
       "08 02"},
      {"DeviceAttrs channel -1", Make<pb::DeviceAttrs>([](auto&) {}),
       std::string("08 03 10 ") + kTenByteMinusOne,
       Check<pb::DeviceAttrs>([](const auto& m) {
         EXPECT_EQ(m.channel(), -1); EXPECT_EQ(m.deviceattrtype(), pb::DeviceAttrs::VI_Dev_Attr);
       }),
       std::string("08 03 10 ") + kTenByteMinusOne},
      {"BasicPlateInfo direction -1", Make<pb::BasicPlateInfo>([](auto&) {}),
       kMinimalPlate + " 50 " + kTenByteMinusOne,
       Check<pb::BasicPlateInfo>([](const auto& m) {
         // -1 is also the default of direction, so the value alone proves nothing; has_direction()
         // shows that it came from the wire.
         EXPECT_TRUE(m.has_direction()); EXPECT_EQ(m.direction(), -1);
         EXPECT_EQ(m.platecolorname(), "unknown"); EXPECT_TRUE(m.has_platecolorname());
       }),
       kMinimalPlate + " 50 " + kTenByteMinusOne},
      {"BasicPlateInfo field 9 twice merges", Make<pb::BasicPlateInfo>([](auto&) {}),
       "4A 04 08 01 10 02 " + kMinimalPlate + " 4A 02 18 03",
       Check<pb::BasicPlateInfo>([](const auto& m) {
         // A second occurrence of a submessage is merged into the first, not put in its place. 4A
         // 04 brings value and limitation, 4A 02 brings status after the other fields, and the
         // result is a single Speed of six bytes.
         ASSERT_TRUE(m.has_speed());
         EXPECT_EQ(m.speed().value(), 1); EXPECT_EQ(m.speed().limitation(), 2);
         EXPECT_EQ(m.speed().status(), 3); EXPECT_TRUE(m.IsInitialized());
       }),
       kMinimalPlate + " 4A 06 08 01 10 02 18 03"},
      {"PlateInfoRequest plates in wire order", Make<pb::PlateInfoRequest>([](auto&) {}),
       "12 02 78 01 12 02 78 02 0A 00 12 02 78 03",
       Check<pb::PlateInfoRequest>([](const auto& m) {
         // Plates keep their order of arrival even with the image between the second and third. On
         // output the image moves to the front because it is field 1. The assertion guards the
         // indexing in the loop.
         ASSERT_EQ(m.plateinfos_size(), 3);
         for (int i = 0; i < 3; ++i) EXPECT_EQ(m.plateinfos(i).seq(), i + 1);
         EXPECT_TRUE(m.has_imagebuffer());
       }),
       "0A 00 12 02 78 01 12 02 78 02 12 02 78 03"},
      {"float bits kept", Make<pb::AnchorBoxMessage>([](auto&) {}),
       "25 00 00 C0 7F 0D 00 00 80 3F 15 01 00 00 80 1D 00 00 80 FF",
       Check<pb::AnchorBoxMessage>([](const auto& m) {
         // isnan is needed because a NaN never equals anything, itself included. The bytes 00 00
         // C0 7F are 7FC00000, a quiet NaN.
         EXPECT_EQ(m.xmin(), 1.0f); EXPECT_TRUE(std::isnan(m.ymax()));
         // 00 00 80 FF is FF800000, negative infinity. ymin, with bits 80000001, is covered by the
         // byte comparison alone, which would notice if so small a value were flushed to zero.
         EXPECT_TRUE(std::isinf(m.xmax())); EXPECT_LT(m.xmax(), 0.0f);
       }),
       "0D 00 00 80 3F 15 01 00 00 80 1D 00 00 80 FF 25 00 00 C0 7F"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MessageLite> m = c.make_empty();
    // The partial parse is required here: some inputs, such as the plates that hold only a seq,
    // lack required fields and would be refused by the checked one.
    ASSERT_TRUE(m->ParsePartialFromString(Hex(c.input)));
    c.check(*m);
    // Run after the value checks, so a row passes only if the values are right and the canonical
    // form is exact.
    EXPECT_EQ(ToHex(PartialBytes(*m)), NormHex(c.reencoded));
  }
}

}  // namespace
}  // namespace msgtest
