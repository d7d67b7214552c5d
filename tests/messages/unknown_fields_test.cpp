// Unknown fields: out-of-range enumeration numbers, declared numbers with
// another wire type and undeclared numbers are kept verbatim and written
// back after the known fields; checked vs partial parse.
#include <functional>

#include "test_support.h"

namespace msgtest {
namespace {

using google::protobuf::MessageLite;

// One row of the table. The three byte columns are hex text that goes through Hex or NormHex
// before use. The unknown column covers the outermost message only, checked_parse_ok doubles as
// the expected IsInitialized(), and check may be null when the bytes say enough.
struct UnknownCase {
  const char* name;
  std::function<std::unique_ptr<MessageLite>()> make_empty;
  std::string input;
  std::string unknown;     // expected unknown_fields() after the parse
  std::string reencoded;   // SerializePartialToString afterwards
  bool checked_parse_ok;   // ParseFromString result
  std::function<void(const MessageLite&)> check;
};

// Returns a factory, not a message, so the static table owns no messages and every run of a row
// starts from a new, empty one.
template <class T>
std::function<std::unique_ptr<MessageLite>()> New() {
  return [] { return std::unique_ptr<MessageLite>(new T); };
}
// Wraps a typed check so that rows of different classes fit in one table. The static_cast is not
// verified at run time: T must be the class that the same row names in New<T>(), otherwise the
// behaviour is undefined.
template <class T>
std::function<void(const MessageLite&)> Check(std::function<void(const T&)> f) {
  return [f](const MessageLite& m) { f(static_cast<const T&>(m)); };
}
// The reference points into m, so it is good only while m lives and is not changed.
template <class T>
const std::string& Unknown(const MessageLite& m) {
  return static_cast<const T&>(m).unknown_fields();
}

// A tag is field number times 8 plus wire type: 08 is field 1 as varint, 0D is field 1 as fixed32,
// and 11 is field 2 as fixed64. A declared field arriving with the wrong wire type is therefore
// kept as unknown, like an undeclared number. In the row with all wire types, 2B opens a group for
// field 5, 08 01 is its content and 2C closes it; the whole group is kept, end tag included.
const std::vector<UnknownCase>& Cases() {
  static const std::vector<UnknownCase> cases = {
      {"StatusResponse 08 05", New<pb::StatusResponse>(), "08 05", "08 05", "08 05", false,
       Check<pb::StatusResponse>([](const auto& m) {
         // 5 is not a listed status, so tag and value go to the unknown fields and the field stays
         // unset. The getter falls back to its default, and because status is required the checked
         // parse fails.
         EXPECT_FALSE(m.has_status()); EXPECT_EQ(m.status(), pb::FAILURE);
       })},
      {"StatusResponse 08 01", New<pb::StatusResponse>(), "08 01", "08 01", "08 01", false,
       Check<pb::StatusResponse>([](const auto& m) { EXPECT_FALSE(m.has_status()); })},
      {"StatusResponse 08 -2 (ten bytes)", New<pb::StatusResponse>(),
       "08 FE FF FF FF FF FF FF FF FF 01", "08 FE FF FF FF FF FF FF FF FF 01",
       "08 FE FF FF FF FF FF FF FF FF 01", false,
       Check<pb::StatusResponse>([](const auto& m) { EXPECT_FALSE(m.has_status()); })},
      {"StatusResponse field 1 as fixed32", New<pb::StatusResponse>(), "0D 00 00 00 00",
       "0D 00 00 00 00", "0D 00 00 00 00", false,
       Check<pb::StatusResponse>([](const auto& m) { EXPECT_FALSE(m.has_status()); })},
      {"StatusResponse valid then invalid keeps valid", New<pb::StatusResponse>(), "08 00 08 05",
       "08 05", "08 00 08 05", true,
       Check<pb::StatusResponse>([](const auto& m) {
         // The rejected 5 does not disturb the 0 stored just before it. The field stays present,
         // so the message is complete although it carries unknown bytes.
         EXPECT_TRUE(m.has_status()); EXPECT_EQ(m.status(), pb::SUCCESS);
       })},
      {"StatusResponse unknown before known: known written first", New<pb::StatusResponse>(),
       "A0 06 01 08 00", "A0 06 01", "08 00 A0 06 01", true, nullptr},
      {"EmptyMessage 08 05", New<pb::EmptyMessage>(), "08 05", "08 05", "08 05", true, nullptr},
      {"EmptyMessage 0A 03 abc", New<pb::EmptyMessage>(), "0A 03 61 62 63", "0A 03 61 62 63",
       "0A 03 61 62 63", true, nullptr},
      {"EmptyMessage all wire types in order", New<pb::EmptyMessage>(),
       "08 96 01 11 01 02 03 04 05 06 07 08 1A 00 25 FF FF FF FF 2B 08 01 2C",
       "08 96 01 11 01 02 03 04 05 06 07 08 1A 00 25 FF FF FF FF 2B 08 01 2C",
       "08 96 01 11 01 02 03 04 05 06 07 08 1A 00 25 FF FF FF FF 2B 08 01 2C", true, nullptr},
      {"AppPref 08 00 12 00", New<pb::AppPref>(), "08 00 12 00", "08 00", "12 00 08 00", false,
       Check<pb::AppPref>([](const auto& m) {
         // 0 is no preftype, so 08 00 becomes unknown, while 12 00 is a present but empty
         // prefbytes. Writing known fields first swaps the two: 12 00 08 00.
         EXPECT_FALSE(m.has_preftype()); EXPECT_EQ(m.preftype(), pb::AppPref::KRTA_BASIC_PREF);
         EXPECT_TRUE(m.has_prefbytes()); EXPECT_EQ(m.prefbytes(), "");
       })},
      {"DeviceAttrs 08 07 10 00", New<pb::DeviceAttrs>(), "08 07 10 00", "08 07", "10 00 08 07", false,
       Check<pb::DeviceAttrs>([](const auto& m) {
         // 10 00 sets channel to 0, and presence comes from the tag, not from the value. Only the
         // missing deviceattrtype makes this message incomplete.
         EXPECT_FALSE(m.has_deviceattrtype()); EXPECT_TRUE(m.has_channel());
       })},
      {"DeviceAttrs attrbytes as varint", New<pb::DeviceAttrs>(), "08 01 10 00 18 05", "18 05",
       "08 01 10 00 18 05", true,
       Check<pb::DeviceAttrs>([](const auto& m) { EXPECT_FALSE(m.has_attrbytes()); })},
      {"OSDMessage 08 00", New<pb::OSDMessage>(), "08 00", "08 00", "08 00", false,
       Check<pb::OSDMessage>([](const auto& m) {
         EXPECT_FALSE(m.has_position()); EXPECT_EQ(m.position(), pb::OSDMessage::LEFT_TOP);
       })},
      {"RTSPDimRequest 08 04", New<pb::RTSPDimRequest>(), "08 04", "08 04", "08 04", false,
       Check<pb::RTSPDimRequest>([](const auto& m) { EXPECT_FALSE(m.has_dim()); })},
      {"WdrSwitchMessage 08 02", New<pb::WdrSwitchMessage>(), "08 02", "08 02", "08 02", false,
       Check<pb::WdrSwitchMessage>([](const auto& m) { EXPECT_FALSE(m.has_wdrmode()); })},
      {"RotationMessage 08 04", New<pb::RotationMessage>(), "08 04", "08 04", "08 04", false, nullptr},
      {"AlarmMessage alarmval 2", New<pb::AlarmMessage>(), "08 01 10 02", "10 02", "08 01 10 02", false,
       Check<pb::AlarmMessage>([](const auto& m) {
         // Only the bad pair 10 02 moves to the unknown fields; alarmnum, read from 08 01, is
         // stored as usual.
         EXPECT_FALSE(m.has_alarmval()); EXPECT_EQ(m.alarmval(), pb::AlarmMessage::ALARM_ON);
       })},
      {"UpgradeRequest 20 02", New<pb::UpgradeRequest>(), "20 02", "20 02", "20 02", false,
       Check<pb::UpgradeRequest>([](const auto& m) {
         // 20 is field 4 as varint. NEW is read here as the default, not from the wire.
         EXPECT_FALSE(m.has_fileop()); EXPECT_EQ(m.fileop(), pb::UpgradeRequest::NEW);
       })},
      {"UpgradeRequest complete but fileop 2", New<pb::UpgradeRequest>(),
       "0A 00 12 00 1A 00 20 02 28 00", "20 02", "0A 00 12 00 1A 00 28 00 20 02", false, nullptr},
      {"UpgradeResponse 08 03", New<pb::UpgradeResponse>(), "08 03", "08 03", "08 03", false,
       Check<pb::UpgradeResponse>([](const auto& m) { EXPECT_FALSE(m.has_code()); })},
      {"RecogPref maxsameinterval as fixed64", New<pb::RecogPref>(),
       "11 2C 01 00 00 00 00 00 00 08 01", "11 2C 01 00 00 00 00 00 00",
       "08 01 11 2C 01 00 00 00 00 00 00", true,
       Check<pb::RecogPref>([](const auto& m) { EXPECT_FALSE(m.has_maxsameinterval()); })},
      {"AnchorBox xmin as varint", New<pb::AnchorBoxMessage>(),
       "08 01 15 00 00 00 00 1D 00 00 00 00 25 00 00 00 00", "08 01",
       "15 00 00 00 00 1D 00 00 00 00 25 00 00 00 00 08 01", false, nullptr},
      {"UpgradeFile unknown field 2 between requests", New<pb::UpgradeFile>(),
       "12 01 41 0A 0A 0A 00 12 00 1A 00 20 00 28 00", "12 01 41",
       "0A 0A 0A 00 12 00 1A 00 20 00 28 00 12 01 41", true,
       Check<pb::UpgradeFile>([](const auto& m) { EXPECT_EQ(m.upgraderequests_size(), 1); })},
      {"BasicPlateInfo unknown inside speed stays inside", New<pb::BasicPlateInfo>(),
       "4A 08 08 01 10 02 18 03 20 07", "", "4A 08 08 01 10 02 18 03 20 07", false,
       Check<pb::BasicPlateInfo>([](const auto& m) {
         // The pair 20 07 lies within the eight bytes of field 9, so it belongs to the Speed and
         // the plate's own unknown column is empty. The length byte stays 08 on re-encoding
         // because Speed writes the pair back. The row is incomplete on account of the plate's own
         // required fields.
         EXPECT_EQ(ToHex(m.speed().unknown_fields()), "20 07");
         EXPECT_EQ(m.speed().status(), 3);
       })},
      {"PlateInfoRequest unknown in plate and request", New<pb::PlateInfoRequest>(),
       "12 03 F8 07 01 0A 00 F0 07 01", "F0 07 01", "0A 00 12 03 F8 07 01 F0 07 01", false,
       Check<pb::PlateInfoRequest>([](const auto& m) {
         // Each level keeps its own leftovers: F8 07 is field 127 inside the plate, F0 07 is field
         // 126 of the request. The assertion guards the index 0 on the next line.
         ASSERT_EQ(m.plateinfos_size(), 1);
         EXPECT_EQ(ToHex(m.plateinfos(0).unknown_fields()), "F8 07 01");
       })},
  };
  return cases;
}

std::string UnknownOf(const MessageLite& m) {
  // unknown_fields() is not virtual: dispatch on the type name for the
  // types used in the table.
  const std::string t = m.GetTypeName();
// A macro because it has to return from the enclosing function on a match. Every class used in
// Cases() needs a TRY line, so a row with a new class means adding one here.
#define TRY(T) if (t == T().GetTypeName()) return Unknown<T>(m)
  TRY(pb::StatusResponse); TRY(pb::EmptyMessage); TRY(pb::AppPref); TRY(pb::DeviceAttrs);
  TRY(pb::OSDMessage); TRY(pb::RTSPDimRequest); TRY(pb::WdrSwitchMessage); TRY(pb::RotationMessage);
  TRY(pb::AlarmMessage); TRY(pb::UpgradeRequest); TRY(pb::UpgradeResponse); TRY(pb::RecogPref);
  TRY(pb::AnchorBoxMessage); TRY(pb::UpgradeFile); TRY(pb::BasicPlateInfo); TRY(pb::PlateInfoRequest);
#undef TRY
  // The empty string alone would agree with a row that expects no unknown bytes, so the failure is
  // recorded explicitly.
  ADD_FAILURE() << "no unknown_fields dispatch for " << t;
  return "";
}

TEST(MsgUnknownFields, KeptVerbatimAndWrittenAfterKnownFields) {
  for (const UnknownCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MessageLite> m = c.make_empty();
    // The partial parse ignores missing required fields and returns false only for malformed
    // bytes, so it must succeed on every row.
    ASSERT_TRUE(m->ParsePartialFromString(Hex(c.input)));
    EXPECT_EQ(ToHex(UnknownOf(*m)), NormHex(c.unknown));
    EXPECT_EQ(m->IsInitialized(), c.checked_parse_ok);
    EXPECT_EQ(ToHex(PartialBytes(*m)), NormHex(c.reencoded));
    // Unknown bytes count towards the size; leaving them out would make a buffer sized from it too
    // small.
    EXPECT_EQ(m->ByteSizeLong(), Hex(c.reencoded).size());
    // A nullptr in the table gives an empty std::function, and calling an empty one throws.
    if (c.check) c.check(*m);

    // The re-encoding is stable: parsing it again gives the same bytes.
    std::unique_ptr<MessageLite> again(m->New());
    // By now the known fields come first, so a second pass has nothing left to reorder.
    ASSERT_TRUE(again->ParsePartialFromString(Hex(c.reencoded)));
    EXPECT_EQ(ToHex(PartialBytes(*again)), NormHex(c.reencoded));

    // Checked parse: refuses exactly the incomplete ones and says why.
    LogCapture log;
    // The capture starts after both partial parses and is new for each row, so what it holds comes
    // from the checked parse below.
    std::unique_ptr<MessageLite> checked(m->New());
    EXPECT_EQ(checked->ParseFromString(Hex(c.input)), c.checked_parse_ok);
    const auto entries = log.entries();
    if (c.checked_parse_ok) {
      EXPECT_TRUE(entries.empty());
    } else {
      // Asserted because the next lines read entries[0]. The wording compared there is the
      // protobuf library's own: the lite runtime has no reflection with which to name the missing
      // fields. A library that words it differently breaks this check.
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].level, google::protobuf::LOGLEVEL_ERROR);
      EXPECT_EQ(entries[0].message,
                "Can't parse message of type \"" + m->GetTypeName() +
                    "\" because it is missing required fields: "
                    "(cannot determine missing fields for lite message)");
    }
  }
}

TEST(MsgUnknownFields, WrittenThroughMutableUnknownFields) {
  pb::StatusResponse s;
  s.set_status(pb::SUCCESS);
  // The unknown fields are a plain string of wire bytes, so whatever is appended is written out as
  // it stands, and the caller has to supply whole fields. Here 10 01 is field 2 with value 1,
  // which gives two known and two unknown bytes, four in all.
  s.mutable_unknown_fields()->append(Hex("10 01"));
  EXPECT_EQ(ToHex(PartialBytes(s)), "08 00 10 01");
  EXPECT_EQ(s.ByteSizeLong(), 4u);
}

// Merging appends to the unknown bytes in arrival order. EmptyMessage declares no fields, so
// everything it reads lands there and the checked parses cannot fail for a missing field.
TEST(MsgUnknownFields, AccumulateAcrossMergeFromString) {
  pb::EmptyMessage e;
  ASSERT_TRUE(e.ParseFromString(Hex("08 01")));
  ASSERT_TRUE(e.MergeFromString(Hex("10 02")));
  EXPECT_EQ(ToHex(e.unknown_fields()), "08 01 10 02");
  // ParseFromString clears first.
  ASSERT_TRUE(e.ParseFromString(Hex("18 03")));
  EXPECT_EQ(ToHex(e.unknown_fields()), "18 03");
}

}  // namespace
}  // namespace msgtest
