// Defaults read while a field is absent (without making it present),
// Clear() and clear_<field>(), and IsInitialized() including the recursive
// cases.
#include <functional>

#include "test_support.h"

namespace msgtest {
namespace {

using google::protobuf::MessageLite;

// ---------------------------------------------------------------------------
// Each row: a check run on a new message, on the same message after values
// were set and Clear() was called, and after only the field was cleared.
struct DefaultCase {
  // Label of the row in the failure trace, joined there with the stage.
  const char* name;
  // The function type hides the message type, so rows for different messages fit in one vector.
  std::function<void(int stage)> run;  // stage 0: new, 1: after Clear(), 2: after clear_f()
};

// Builds one row from three steps for message type T. T must be written out at the call, because
// it cannot be deduced from lambdas. The returned closure captures the steps by value, since it
// lives on in the static table after these parameters are gone.
template <class T>
DefaultCase Row(const char* name, std::function<void(T&)> set_others,
                std::function<void(T&)> clear_field, std::function<void(const T&)> expect_default) {
  return {name, [=](int stage) {
            // Each call makes its own message, so no stage sees what an earlier one left behind.
            T m;
            if (stage == 1) { set_others(m); m.Clear(); }
            // Other fields that set_others filled stay set here. A row's expectations must
            // therefore cover only fields that clear_field removes or that were never set.
            if (stage == 2) { set_others(m); clear_field(m); }
            expect_default(m);
            // After clearing a single field the rest of the message may still have content, so an
            // empty encoding is expected only for stages 0 and 1. It is checked after
            // expect_default has run, which shows that the reads made nothing present.
            if (stage != 2) {
              EXPECT_EQ(m.ByteSizeLong(), 0u);
              EXPECT_EQ(PartialBytes(m), "");
            }
          }};
}

// The table is built on the first call and kept until the program ends, so returning a reference
// is valid.
const std::vector<DefaultCase>& DefaultCases() {
  static const std::vector<DefaultCase> cases = {
      Row<pb::NetworkMessage>(
          "NetworkMessage.netdev eth0",
          [](auto& m) { m.set_netdev("wlan0"); },
          [](auto& m) { m.clear_netdev(); },
          [](const auto& m) {
            EXPECT_EQ(m.netdev(), "eth0"); EXPECT_FALSE(m.has_netdev());
            // This row never sets ip or bootp, so they read as empty in stage 2 as well.
            EXPECT_EQ(m.ip(), ""); EXPECT_EQ(m.bootp(), "");
          }),
      Row<pb::NetworkMessage>(
          "NetworkMessage.netdev mutated through mutable_netdev",
          [](auto& m) { m.mutable_netdev()->append("-x"); },
          [](auto& m) { m.clear_netdev(); },
          [](const auto& m) { EXPECT_EQ(m.netdev(), "eth0"); EXPECT_FALSE(m.has_netdev()); }),
      Row<pb::BasicPlateInfo>(
          "BasicPlateInfo unknown, -1, -1",
          [](auto& m) { m = Complete<pb::BasicPlateInfo>(); m.set_direction(4); m.set_anchorboxno(5); },
          [](auto& m) {
            // The row first sets direction to 4 and anchorboxno to 5, and the sample gives "blue".
            // None of these equals its default, so a value left over after clearing would be seen.
            m.clear_platecolorname(); m.clear_direction(); m.clear_anchorboxno();
          },
          [](const auto& m) {
            EXPECT_EQ(m.platecolorname(), "unknown"); EXPECT_FALSE(m.has_platecolorname());
            // The default is -1, not the zero of the type, so a clear that merely zeroed the field
            // would fail here.
            EXPECT_EQ(m.direction(), -1); EXPECT_FALSE(m.has_direction());
            EXPECT_EQ(m.anchorboxno(), -1); EXPECT_FALSE(m.has_anchorboxno());
          }),
      Row<pb::BasicPlateInfo>(
          "BasicPlateInfo zeros, empty strings, default speed",
          [](auto& m) { m = Complete<pb::BasicPlateInfo>(); },
          [](auto& m) { m.Clear(); },
          [](const auto& m) {
            // The field-clearing step of this row is Clear() itself, so stage 2 repeats stage 1
            // and all fields may be expected to be absent.
            EXPECT_EQ(m.plateno(), ""); EXPECT_EQ(m.platenobytes(), ""); EXPECT_EQ(m.imagebuffer(), "");
            EXPECT_EQ(m.xmin(), 0.0f); EXPECT_EQ(m.ymin(), 0.0f); EXPECT_EQ(m.xmax(), 0.0f);
            EXPECT_EQ(m.ymax(), 0.0f); EXPECT_EQ(m.confidence(), 0.0f);
            EXPECT_EQ(m.platetype(), 0); EXPECT_EQ(m.peernum(), 0); EXPECT_EQ(m.seq(), 0);
            // Reading speed() while it is absent gives a default Speed and does not create one, so
            // has_speed() stays false and the reads below are valid.
            EXPECT_FALSE(m.has_speed()); EXPECT_FALSE(m.speed().has_value());
            EXPECT_FALSE(m.speed().has_limitation()); EXPECT_FALSE(m.speed().has_status());
            EXPECT_EQ(m.speed().value(), 0);
            EXPECT_FALSE(m.has_plateno()); EXPECT_FALSE(m.has_seq()); EXPECT_FALSE(m.has_imagebuffer());
          }),
      Row<pb::StatusResponse>(
          "StatusResponse FAILURE", [](auto& m) { m.set_status(pb::SUCCESS); },
          [](auto& m) { m.clear_status(); },
          [](const auto& m) { EXPECT_EQ(m.status(), pb::FAILURE); EXPECT_FALSE(m.has_status()); }),
      Row<pb::DeviceInfoResponse>(
          "DeviceInfoResponse FAILURE",
          [](auto& m) { m = Complete<pb::DeviceInfoResponse>(); m.set_status(pb::SUCCESS); },
          [](auto& m) { m.clear_status(); },
          [](const auto& m) { EXPECT_EQ(m.status(), pb::FAILURE); EXPECT_FALSE(m.has_status()); }),
      Row<pb::AlarmMessage>(
          "AlarmMessage ALARM_ON",
          [](auto& m) { m.set_alarmval(pb::AlarmMessage::ALARM_OFF); m.set_alarmnum(3); },
          [](auto& m) { m.clear_alarmval(); },
          [](const auto& m) {
            // In stage 2 alarmnum keeps its 3; only alarmval goes from ALARM_OFF back to the
            // default.
            EXPECT_EQ(m.alarmval(), pb::AlarmMessage::ALARM_ON); EXPECT_FALSE(m.has_alarmval());
          }),
      Row<pb::AppPref>(
          "AppPref KRTA_BASIC_PREF",
          [](auto& m) { m.set_preftype(pb::AppPref::KRTA_GPIO_PREF); m.set_prefbytes("x"); },
          [](auto& m) { m.clear_preftype(); },
          [](const auto& m) {
            // The default has the number 1, so a field that was simply zeroed would not pass.
            EXPECT_EQ(m.preftype(), pb::AppPref::KRTA_BASIC_PREF); EXPECT_EQ(m.preftype(), 1);
            EXPECT_FALSE(m.has_preftype());
          }),
      Row<pb::DeviceAttrs>(
          "DeviceAttrs ISP_Exposure_Attr",
          [](auto& m) { m = Complete<pb::DeviceAttrs>(); },
          [](auto& m) { m.clear_deviceattrtype(); },
          [](const auto& m) {
            // The sample holds VI_Dev_Attr, so stage 2 shows a real return to the default while
            // channel and attrbytes stay set.
            EXPECT_EQ(m.deviceattrtype(), pb::DeviceAttrs::ISP_Exposure_Attr);
            EXPECT_FALSE(m.has_deviceattrtype());
          }),
      Row<pb::OSDMessage>(
          "OSDMessage LEFT_TOP",
          [](auto& m) { m = Complete<pb::OSDMessage>(); },
          [](auto& m) { m.clear_position(); },
          [](const auto& m) {
            // The sample uses RIGHT_TOP, which a failed clear would leave visible.
            EXPECT_EQ(m.position(), pb::OSDMessage::LEFT_TOP); EXPECT_FALSE(m.has_position());
          }),
      Row<pb::UpgradeRequest>(
          "UpgradeRequest NEW, false",
          [](auto& m) { m = Complete<pb::UpgradeRequest>(); },
          [](auto& m) { m.clear_fileop(); m.clear_modelresource(); },
          [](const auto& m) {
            // The sample has APPEND and true, the opposite of both defaults, so each of the two
            // clears is tested.
            EXPECT_EQ(m.fileop(), pb::UpgradeRequest::NEW); EXPECT_FALSE(m.has_fileop());
            EXPECT_FALSE(m.modelresource()); EXPECT_FALSE(m.has_modelresource());
          }),
      Row<pb::UpgradeResponse>(
          "UpgradeResponse OK", [](auto& m) { m.set_code(pb::UpgradeResponse::SHA_ERROR); },
          [](auto& m) { m.clear_code(); },
          [](const auto& m) { EXPECT_EQ(m.code(), pb::UpgradeResponse::OK); EXPECT_FALSE(m.has_code()); }),
      Row<pb::RotationMessage>(
          "RotationMessage ROTATION_O", [](auto& m) { m.set_rotatione(pb::RotationMessage::ROTATION_90); },
          [](auto& m) { m.clear_rotatione(); },
          [](const auto& m) {
            EXPECT_EQ(m.rotatione(), pb::RotationMessage::ROTATION_O); EXPECT_FALSE(m.has_rotatione());
          }),
      Row<pb::RecogPref>(
          "RecogPref FAST, 0", [](auto& m) { m = Complete<pb::RecogPref>(); },
          [](auto& m) { m.clear_mode(); m.clear_maxsameinterval(); },
          [](const auto& m) {
            // Here the sample starts from FINE and 300, and both fields are cleared together.
            EXPECT_EQ(m.mode(), pb::RecogPref::FAST); EXPECT_EQ(m.maxsameinterval(), 0);
            EXPECT_FALSE(m.has_mode()); EXPECT_FALSE(m.has_maxsameinterval());
          }),
      Row<pb::ManagementServerRequest>(
          "ManagementServerRequest 0s", [](auto& m) { m = Complete<pb::ManagementServerRequest>(); },
          [](auto& m) { m.clear_port(); m.clear_timestamp(); },
          [](const auto& m) {
            // Only port and timestamp are cleared in stage 2. The sample's ip remains, which is
            // why it is not checked.
            EXPECT_EQ(m.port(), 0); EXPECT_EQ(m.timestamp(), 0);
            EXPECT_FALSE(m.has_port()); EXPECT_FALSE(m.has_timestamp());
          }),
  };
  return cases;
}

TEST(MsgDefaults, ReadWhileAbsentNewClearedAndFieldCleared) {
  for (const DefaultCase& c : DefaultCases()) {
    for (int stage = 0; stage < 3; ++stage) {
      // The three stages share the same expectation lines, so a failure can be told apart only by
      // this trace of row and stage.
      SCOPED_TRACE(std::string(c.name) + (stage == 0 ? " / new" : stage == 1 ? " / Clear()" : " / clear_f()"));
      c.run(stage);
    }
  }
}

// Presence is tracked separately from the value: a field set to its own default counts as present
// and is written, unlike one that merely reads that default.
TEST(MsgDefaults, ExplicitDefaultValueIsPresentAndWritten) {
  pb::BasicPlateInfo p;
  p.set_platecolorname("unknown");
  EXPECT_TRUE(p.has_platecolorname());
  // 1A is field 3 with a length (3 * 8 + 2 = 26), 07 is the length, and the seven letters of
  // "unknown" follow.
  EXPECT_EQ(ToHex(PartialBytes(p)), NormHex("1A 07 75 6E 6B 6E 6F 77 6E"));
  pb::AlarmMessage a;
  a.set_alarmval(pb::AlarmMessage::ALARM_ON);
  EXPECT_TRUE(a.has_alarmval());
  // 10 is field 2 as a varint (2 * 8 + 0 = 16) and 01 is ALARM_ON. The unset alarmnum adds no
  // bytes.
  EXPECT_EQ(ToHex(PartialBytes(a)), "10 01");
  pb::StatusResponse s;
  s.set_status(pb::FAILURE);
  EXPECT_TRUE(s.has_status());
}

TEST(MsgDefaults, ClearedSpeedReadsAbsentFields) {
  pb::BasicPlateInfo p = Complete<pb::BasicPlateInfo>();
  // Without a speed in the sample, the checks after Clear() would prove nothing.
  ASSERT_TRUE(p.has_speed());
  p.Clear();
  EXPECT_FALSE(p.has_speed());
  EXPECT_FALSE(p.speed().has_value());
  EXPECT_FALSE(p.speed().has_limitation());
  EXPECT_FALSE(p.speed().has_status());
  // Mutable access afterwards gives an empty Speed, present again.
  EXPECT_EQ(p.mutable_speed()->ByteSizeLong(), 0u);
  // Calling mutable_speed() is enough to set presence, even though no field of the Speed was
  // written.
  EXPECT_TRUE(p.has_speed());
}

TEST(MsgDefaults, ClearEmptiesRepeatedAndUnknownFields) {
  pb::PlateInfoRequest r = Complete<pb::PlateInfoRequest>();
  // Unknown fields are stored apart from the declared ones, so Clear() has to empty them as well.
  r.mutable_unknown_fields()->append(Hex("A0 06 01"));
  r.Clear();
  EXPECT_EQ(r.plateinfos_size(), 0);
  EXPECT_TRUE(r.unknown_fields().empty());
  EXPECT_FALSE(r.has_imagebuffer());
  EXPECT_EQ(r.ByteSizeLong(), 0u);
}

// Every message: a complete sample cleared is indistinguishable on the wire
// and in IsInitialized() from a new one.
template <class T>
class MsgClearAll : public ::testing::Test {};
TYPED_TEST_SUITE(MsgClearAll, AllMessageTypes, MessageTypeName);

TYPED_TEST(MsgClearAll, ClearedEqualsNew) {
  TypeParam m = Complete<TypeParam>();
  // This also gives EmptyMessage something to clear. Its complete sample encodes to zero bytes, so
  // the size check below would fail without the unknown field.
  m.mutable_unknown_fields()->append(Hex("F8 07 01"));
  ASSERT_GT(m.ByteSizeLong(), 0u);
  m.Clear();
  EXPECT_EQ(m.ByteSizeLong(), 0u);
  EXPECT_EQ(PartialBytes(m), "");
  EXPECT_TRUE(m.unknown_fields().empty());
  // Compared with a new message and not with false, because a type without required fields is
  // complete even when empty.
  EXPECT_EQ(m.IsInitialized(), TypeParam().IsInitialized());
  // Clearing twice is harmless.
  m.Clear();
  EXPECT_EQ(m.ByteSizeLong(), 0u);
}

TYPED_TEST(MsgClearAll, NewMessageHasNothingPresent) {
  TypeParam m;
  EXPECT_EQ(m.ByteSizeLong(), 0u);
  // ByteSizeLong() stores its result as the cached size, and for an empty message that is 0 too.
  EXPECT_EQ(m.GetCachedSize(), 0);
  EXPECT_TRUE(m.unknown_fields().empty());
  // These two types are complete without any field set: an empty list of upgraderequests is
  // allowed, and EmptyMessage needs nothing. A type added to the list that is complete when new
  // must be named here too.
  const bool trivially_complete = std::is_same<TypeParam, pb::EmptyMessage>::value ||
                                  std::is_same<TypeParam, pb::UpgradeFile>::value;
  EXPECT_EQ(m.IsInitialized(), trivially_complete);
  // Guards the samples themselves, since other tests parse them with calls that reject missing
  // required fields.
  EXPECT_TRUE(Complete<TypeParam>().IsInitialized());
}

// ---------------------------------------------------------------------------
struct InitCase {
  const char* name;
  // Builds the message and checks it only when called, so the work happens inside the trace of its
  // row.
  std::function<bool()> is_initialized;
  bool expected;
};

// Wraps a fill step so that each call fills a new T and returns its IsInitialized(). The step is
// captured by value because the parameter ends with this call. A plain function such as
// FullUpgrade fits as well as a lambda.
template <class T>
std::function<bool()> Init(std::function<void(T&)> fill) {
  return [fill] { T m; fill(m); return m.IsInitialized(); };
}

// Sets the eight required fields and nothing else. The values are empty, zero or the default on
// purpose of the checks: completeness depends on presence, not on content. The optional speed is
// left to the caller.
void RequiredPlate(pb::BasicPlateInfo& p) {
  p.set_plateno(""); p.set_platenobytes(""); p.set_platecolorname("unknown");
  p.set_xmin(0); p.set_ymin(0); p.set_xmax(0); p.set_ymax(0); p.set_confidence(0);
}
// Sets all three required fields of Speed; rows that need an incomplete one clear a field
// afterwards.
void FullSpeed(pb::Speed& s) { s.set_value(1); s.set_limitation(2); s.set_status(3); }
// Sets the five required fields, again with empty or default values. Rows then clear one of them
// to show that it is required.
void FullUpgrade(pb::UpgradeRequest& r) {
  r.set_filename(""); r.set_binarycontent(""); r.set_sha256("");
  r.set_fileop(pb::UpgradeRequest::NEW); r.set_modelresource(false);
}

TEST(MsgIsInitialized, Table) {
  // Most incomplete rows lack a single thing, so the expected false can be tied to it. Several of
  // the missing fields have defaults that read like valid values, which must not count as present.
  const std::vector<InitCase> cases = {
      {"StatusResponse new", Init<pb::StatusResponse>([](auto&) {}), false},
      {"StatusResponse FAILURE set", Init<pb::StatusResponse>([](auto& m) { m.set_status(pb::FAILURE); }), true},
      {"UserMessage username only", Init<pb::UserMessage>([](auto& m) { m.set_username("u"); }), false},
      {"UserMessage both empty", Init<pb::UserMessage>([](auto& m) { m.set_username(""); m.set_password(""); }), true},
      {"RawData empty", Init<pb::RawData>([](auto& m) { m.set_data(""); }), true},
      {"NetworkMessage ip+netmask only (netdev reads eth0)",
       Init<pb::NetworkMessage>([](auto& m) { m.set_ip("a"); m.set_netmask("b"); }), false},
      {"NetworkMessage netdev+ip+netmask",
       Init<pb::NetworkMessage>([](auto& m) { m.set_netdev("eth0"); m.set_ip("a"); m.set_netmask("b"); }), true},
      {"ManagementServerRequest ip+port 0",
       Init<pb::ManagementServerRequest>([](auto& m) { m.set_ip(""); m.set_port(0); }), true},
      {"ManagementServerRequest ip+timestamp",
       Init<pb::ManagementServerRequest>([](auto& m) { m.set_ip(""); m.set_timestamp(1); }), false},
      {"DeviceInfoResponse all but status",
       Init<pb::DeviceInfoResponse>([](auto& m) {
         // After the clear, status still reads FAILURE by default, yet the message is incomplete.
         m = Complete<pb::DeviceInfoResponse>(); m.clear_status();
       }), false},
      {"DeviceInfoResponse without startup and attr0",
       Init<pb::DeviceInfoResponse>([](auto& m) {
         // Removing startup and attr0 leaves the message complete, so both are optional.
         m = Complete<pb::DeviceInfoResponse>(); m.clear_startup(); m.clear_attr0();
       }), true},
      {"DeviceAttrs without attrbytes",
       Init<pb::DeviceAttrs>([](auto& m) { m.set_deviceattrtype(pb::DeviceAttrs::LPR_BASIC_PREF); m.set_channel(0); }),
       true},
      {"AppPref prefbytes only", Init<pb::AppPref>([](auto& m) { m.set_prefbytes(""); }), false},
      {"AlarmMessage alarmnum only", Init<pb::AlarmMessage>([](auto& m) { m.set_alarmnum(1); }), false},
      {"OSDMessage position only", Init<pb::OSDMessage>([](auto& m) { m.set_position(pb::OSDMessage::LEFT_TOP); }), false},
      {"AnchorBox three of four",
       Init<pb::AnchorBoxMessage>([](auto& m) { m.set_xmin(0); m.set_ymin(0); m.set_xmax(0); }), false},
      {"RecogPref maxsameinterval only", Init<pb::RecogPref>([](auto& m) { m.set_maxsameinterval(3); }), false},
      {"Speed two of three", Init<pb::Speed>([](auto& m) { m.set_value(1); m.set_limitation(2); }), false},
      {"UpgradeRequest without modelresource",
       Init<pb::UpgradeRequest>([](auto& m) { FullUpgrade(m); m.clear_modelresource(); }), false},
      {"UpgradeRequest all five", Init<pb::UpgradeRequest>(FullUpgrade), true},
      // Recursive cases.
      {"BasicPlateInfo required, speed absent", Init<pb::BasicPlateInfo>(RequiredPlate), true},
      {"BasicPlateInfo required, empty speed",
       Init<pb::BasicPlateInfo>([](auto& m) { RequiredPlate(m); m.mutable_speed(); }), false},
      {"BasicPlateInfo required, speed lacking status",
       Init<pb::BasicPlateInfo>([](auto& m) {
         // Speed is optional, but once present its own required fields count. Value and limitation
         // alone are not enough.
         RequiredPlate(m); FullSpeed(*m.mutable_speed()); m.mutable_speed()->clear_status();
       }), false},
      {"BasicPlateInfo required, full speed",
       Init<pb::BasicPlateInfo>([](auto& m) { RequiredPlate(m); FullSpeed(*m.mutable_speed()); }), true},
      {"BasicPlateInfo full speed, confidence missing",
       Init<pb::BasicPlateInfo>([](auto& m) {
         // A complete sub-message does not make up for a required field missing in its parent.
         RequiredPlate(m); FullSpeed(*m.mutable_speed()); m.clear_confidence();
       }), false},
      {"BasicPlateInfo platecolorname left at default",
       Init<pb::BasicPlateInfo>([](auto& m) { RequiredPlate(m); m.clear_platecolorname(); }), false},
      {"PlateInfoRequest empty image", Init<pb::PlateInfoRequest>([](auto& m) { m.set_imagebuffer(""); }), true},
      {"PlateInfoRequest plates, no image",
       Init<pb::PlateInfoRequest>([](auto& m) { RequiredPlate(*m.add_plateinfos()); }), false},
      {"PlateInfoRequest only plate lacks confidence",
       Init<pb::PlateInfoRequest>([](auto& m) {
         // The image is set, so the false result can come only from the plate inside the list.
         m.set_imagebuffer(""); RequiredPlate(*m.add_plateinfos()); m.mutable_plateinfos(0)->clear_confidence();
       }), false},
      {"PlateInfoRequest second plate's speed incomplete",
       Init<pb::PlateInfoRequest>([](auto& m) {
         m.set_imagebuffer(""); RequiredPlate(*m.add_plateinfos()); RequiredPlate(*m.add_plateinfos());
         // The first plate is complete and the fault sits two levels down in the second: its new
         // Speed has a value but no limitation or status. Checking only the first element or one
         // level would miss it.
         m.mutable_plateinfos(1)->mutable_speed()->set_value(1);
       }), false},
      {"PlateInfoRequest two complete plates",
       Init<pb::PlateInfoRequest>([](auto& m) {
         m.set_imagebuffer(""); RequiredPlate(*m.add_plateinfos()); RequiredPlate(*m.add_plateinfos());
       }), true},
      {"UpgradeFile empty", Init<pb::UpgradeFile>([](auto&) {}), true},
      {"UpgradeFile second request lacks sha256",
       Init<pb::UpgradeFile>([](auto& m) {
         FullUpgrade(*m.add_upgraderequests()); FullUpgrade(*m.add_upgraderequests());
         // Index 1 is valid only after both requests have been added. The first stays complete, so
         // the check must go past it.
         m.mutable_upgraderequests(1)->clear_sha256();
       }), false},
      {"UpgradeFile one empty request",
       Init<pb::UpgradeFile>([](auto& m) { m.add_upgraderequests(); }), false},
      {"UpgradeFile two complete requests",
       Init<pb::UpgradeFile>([](auto& m) {
         FullUpgrade(*m.add_upgraderequests()); FullUpgrade(*m.add_upgraderequests());
       }), true},
      {"EmptyMessage", Init<pb::EmptyMessage>([](auto&) {}), true},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.is_initialized(), c.expected);
  }
}

TEST(MsgIsInitialized, SpeedMadeCompleteAgain) {
  pb::BasicPlateInfo p;
  RequiredPlate(p);
  // Creating an empty Speed turns a complete plate into an incomplete one.
  p.mutable_speed();
  EXPECT_FALSE(p.IsInitialized());
  // The second call returns the Speed that is already there, so filling it completes the plate.
  FullSpeed(*p.mutable_speed());
  EXPECT_TRUE(p.IsInitialized());
  // Removing the optional speed also removes its requirements, so the plate is complete without
  // it.
  p.clear_speed();
  EXPECT_TRUE(p.IsInitialized());
}

// Lite messages carry no field descriptors, so the runtime returns the same fixed text for either
// type.
TEST(MsgIsInitialized, LiteErrorStringCannotNameFields) {
  EXPECT_EQ(pb::BasicPlateInfo().InitializationErrorString(),
            "(cannot determine missing fields for lite message)");
  EXPECT_EQ(pb::StatusResponse().InitializationErrorString(),
            "(cannot determine missing fields for lite message)");
}

}  // namespace
}  // namespace msgtest
