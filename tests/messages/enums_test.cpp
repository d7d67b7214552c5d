// Helpers and limits of all 13 enumerations, as one table.
#include <functional>
#include <utility>

#include "test_support.h"

namespace msgtest {
namespace {

// Describes each enumeration as one row of callable helpers, limits and expected values, and runs
// the same checks over all rows. Rows() builds the table once, mostly through a macro that pairs
// the namespace-scope helpers with their class-scope twins; Status has no enclosing class and is
// written out by hand. The tests loop over the rows to check limits, validity, names and parsing,
// so a new enumeration needs a row and a new count. Spellings that are easily confused are tested
// directly against the generated functions.
struct EnumRow {
  const char* name;
  std::function<bool(int)> is_valid;         // namespace-scope M_E_IsValid
  std::function<bool(int)> class_is_valid;   // M::E_IsValid (same as above for Status)
  // Returns a reference, not a copy, so that a test can compare the addresses of two lookups. The
  // class-scope twin below returns a copy.
  std::function<const std::string&(int)> name_of;
  std::function<std::string(int)> class_name_of;
  std::function<bool(const std::string&, int*)> parse;  // leaves *out alone on failure
  std::function<bool(const std::string&, int*)> class_parse;
  int min, max, arraysize;                   // the class constants (or Status_*)
  int ns_min, ns_max, ns_arraysize;          // the namespace-scope constants
  // Must be in ascending order without gaps: the limits test takes the first and last entries as
  // minimum and maximum, and the validity test treats everything between them as a member.
  std::vector<std::pair<int, std::string>> values;
};

// The Parse helpers take the enum type; this runs them from a preset
// sentinel so that "left untouched" is observable.
#define TESS_ENUM_ROW(M, E, ...)                                                              \
  EnumRow {                                                                                   \
    #M "." #E, [](int v) { return pb::M##_##E##_IsValid(v); },                                 \
        [](int v) { return pb::M::E##_IsValid(v); },                                          \
        [](int v) -> const std::string& { return pb::M##_##E##_Name(v); },                    \
        [](int v) { return std::string(pb::M::E##_Name(v)); },                                \
        [](const std::string& s, int* out) {                                                  \
          auto e = static_cast<pb::M##_##E>(*out);                                            \
          bool ok = pb::M##_##E##_Parse(s, &e);                                               \
          *out = e;                                                                           \
          return ok;                                                                          \
        },                                                                                    \
        [](const std::string& s, int* out) {                                                  \
          auto e = static_cast<pb::M::E>(*out);                                               \
          bool ok = pb::M::E##_Parse(s, &e);                                                  \
          *out = e;                                                                           \
          return ok;                                                                          \
        },                                                                                    \
        pb::M::E##_MIN, pb::M::E##_MAX, pb::M::E##_ARRAYSIZE, pb::M##_##E##_##E##_MIN,        \
        pb::M##_##E##_##E##_MAX, pb::M##_##E##_##E##_ARRAYSIZE, __VA_ARGS__                   \
  }

const std::vector<EnumRow>& Rows() {
  // Built on the first call and kept for the whole run, so the references handed to the tests stay
  // valid.
  static const std::vector<EnumRow> rows = {
      TESS_ENUM_ROW(RotationMessage, RotationE,
                    {{0, "ROTATION_O"}, {1, "ROTATION_90"}, {2, "ROTATION_180"}, {3, "ROTATION_270"}}),
      TESS_ENUM_ROW(WdrSwitchMessage, WdrMode, {{0, "WDR_OFF"}, {1, "WDR_ON"}}),
      TESS_ENUM_ROW(AppPref, AppPrefType,
                    {{1, "KRTA_BASIC_PREF"}, {2, "KRTA_SERIAL_PORT_PREF"}, {3, "KRTA_GPIO_PREF"},
                     {4, "KRTA_CLOUD_SERVER_PREF"}, {5, "KRTA_ANCHORBOX_PREF"}, {6, "KRTA_NTP_CONF"}}),
      TESS_ENUM_ROW(DeviceAttrs, DeviceAttrType,
                    {{1, "ISP_Exposure_Attr"}, {2, "ISP_WDR_Exposure_Attr"}, {3, "VI_Dev_Attr"},
                     {4, "LPR_BASIC_PREF"}, {5, "ISP_CSC_attr"}, {6, "ISP_Expose_Attr"}}),
      TESS_ENUM_ROW(OSDMessage, OSDPosition,
                    {{1, "LEFT_TOP"}, {2, "RIGHT_TOP"}, {3, "LEFT_BOTTOM"}, {4, "RIGHT_BOTTOM"}}),
      TESS_ENUM_ROW(ColorModeMessage, ColorMode, {{0, "COLORFUL"}, {1, "GRAY"}}),
      TESS_ENUM_ROW(RecogMode, Mode, {{0, "FAST"}, {1, "FINE"}}),
      TESS_ENUM_ROW(RecogPref, Mode, {{0, "FAST"}, {1, "FINE"}}),
      TESS_ENUM_ROW(RTSPDimRequest, Dimension,
                    {{0, "DIM_640_480"}, {1, "DIM_1280_720"}, {2, "DIM_1920_1080"}, {3, "DIM_1600_1200"}}),
      TESS_ENUM_ROW(UpgradeRequest, FileOP, {{0, "NEW"}, {1, "APPEND"}}),
      TESS_ENUM_ROW(UpgradeResponse, UpgradeCode, {{0, "OK"}, {1, "SHA_ERROR"}, {2, "OUTOF_SPACE"}}),
      TESS_ENUM_ROW(AlarmMessage, AlarmVal, {{0, "ALARM_OFF"}, {1, "ALARM_ON"}}),
      EnumRow{"Status",
              [](int v) { return pb::Status_IsValid(v); },
              [](int v) { return pb::Status_IsValid(v); },
              [](int v) -> const std::string& { return pb::Status_Name(v); },
              [](int v) { return std::string(pb::Status_Name(static_cast<pb::Status>(v))); },
              [](const std::string& s, int* out) {
                // Starts from the caller's number, so a failed parse writes the same number back:
                // 42 in, 42 out. Starting from a fixed value would hide whether the parse touched
                // its output.
                auto e = static_cast<pb::Status>(*out);
                bool ok = pb::Status_Parse(s, &e);
                *out = e;
                return ok;
              },
              [](const std::string& s, int* out) {
                // Status has no class-scope form, so this repeats the namespace-scope call and
                // lets the row fit the common loops.
                auto e = static_cast<pb::Status>(*out);
                bool ok = pb::Status_Parse(s, &e);
                *out = e;
                return ok;
              },
              pb::Status_MIN, pb::Status_MAX, pb::Status_ARRAYSIZE,
              pb::Status_MIN, pb::Status_MAX, pb::Status_ARRAYSIZE,
              {{-1, "FAILURE"}, {0, "SUCCESS"}}},
  };
  return rows;
}
#undef TESS_ENUM_ROW

// Works on its own copy of the string. The cast to unsigned char is needed because tolower is
// undefined for negative char values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The other table tests pass over a row that is not there without a word, so the count is pinned
// here.
TEST(MsgEnumerations, ThirteenOfThem) { EXPECT_EQ(Rows().size(), 13u); }

TEST(MsgEnumerations, LimitsAreContiguousRangeAndArraysizeIsMaxPlusOne) {
  for (const EnumRow& r : Rows()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.min, r.values.front().first);
    EXPECT_EQ(r.max, r.values.back().first);
    // Arraysize follows from the maximum alone: values 1 to 6 give 7, and the unused 0 is counted
    // in.
    EXPECT_EQ(r.arraysize, r.max + 1);
    EXPECT_EQ(r.ns_min, r.min);
    EXPECT_EQ(r.ns_max, r.max);
    EXPECT_EQ(r.ns_arraysize, r.arraysize);
    // A gap in the numbering would make the count smaller than the span. For Status the span is 0
    // - (-1) + 1 = 2, which matches its two values.
    EXPECT_EQ(static_cast<int>(r.values.size()), r.max - r.min + 1);
  }
  // _ARRAYSIZE is _MAX + 1, not the number of values.
  EXPECT_EQ(pb::AppPref::AppPrefType_ARRAYSIZE, 7);
  // Four positions, numbered 1 to 4, give 5.
  EXPECT_EQ(pb::OSDMessage::OSDPosition_ARRAYSIZE, 5);
  // Two values, -1 and 0, give 1, so an array of this size has no room for one slot per value.
  EXPECT_EQ(pb::Status_ARRAYSIZE, 1);
  EXPECT_EQ(pb::Status_MIN, pb::FAILURE);
}

TEST(MsgEnumerations, IsValidExactlyForTheValues) {
  for (const EnumRow& r : Rows()) {
    SCOPED_TRACE(r.name);
    // The lowest minimum in the table is -1 and the highest maximum is 6, so -3 to 9 passes both
    // ends of every row.
    for (int v = -3; v <= 9; ++v) {
      const bool member = v >= r.min && v <= r.max;
      EXPECT_EQ(r.is_valid(v), member) << v;
      EXPECT_EQ(r.class_is_valid(v), member) << v;
    }
    // Cut down to one byte, 256 and -256 would become 0 and 257 would become 1, which are members
    // of many rows. The two extremes would expose a range check that overflows.
    for (int v : {INT32_MIN, INT32_MAX, 256, 257, -256}) EXPECT_FALSE(r.is_valid(v)) << v;
  }
}

TEST(MsgEnumerations, NameOfEveryValueAndEmptyOutsideTheRange) {
  for (const EnumRow& r : Rows()) {
    SCOPED_TRACE(r.name);
    for (const auto& [value, name] : r.values) {
      EXPECT_EQ(r.name_of(value), name);
      EXPECT_EQ(r.class_name_of(value), name);
      // The reference is stable: the same string object each time.
      EXPECT_EQ(&r.name_of(value), &r.name_of(value));
    }
    // The first three follow the limits of the row and the rest are fixed. No row has any of them
    // as a member now; the skip below keeps the loop correct if an enumeration grows to include a
    // fixed one such as 7.
    for (int v : {r.min - 1, r.max + 1, r.max + 2, 7, -2, 100, INT32_MIN, INT32_MAX}) {
      if (r.is_valid(v)) continue;
      // An unknown number gives an empty name, not an error.
      EXPECT_EQ(r.name_of(v), "") << v;
      EXPECT_EQ(r.class_name_of(v), "") << v;
    }
  }
}

TEST(MsgEnumerations, ParseExactCaseSensitiveAndLeavesOutputOnFailure) {
  constexpr int kSentinel = 42;  // not a value of any enumeration
  for (const EnumRow& r : Rows()) {
    SCOPED_TRACE(r.name);
    for (const auto& [value, name] : r.values) {
      // Set back to the sentinel before each call, since a value left by the previous parse could
      // otherwise pass for the result of the next.
      int out = kSentinel;
      EXPECT_TRUE(r.parse(name, &out)) << name;
      EXPECT_EQ(out, value);
      out = kSentinel;
      EXPECT_TRUE(r.class_parse(name, &out)) << name;
      EXPECT_EQ(out, value);

      // Near misses of the real name: other case, a space at either end, the first or last
      // character cut off, one character too many, and nothing at all. For "OK" the cut forms are
      // "K" and "O".
      std::vector<std::string> wrong = {Lower(name), name + " ", " " + name, name.substr(1),
                                        name.substr(0, name.size() - 1), name + "_", ""};
      // A name already in lower case would be its own first variant and would rightly parse. The
      // erase relies on the lower-case form being first in the list.
      if (Lower(name) == name) wrong.erase(wrong.begin());
      for (const std::string& w : wrong) {
        out = kSentinel;
        EXPECT_FALSE(r.parse(w, &out)) << '"' << w << '"';
        EXPECT_EQ(out, kSentinel) << '"' << w << '"';
        out = kSentinel;
        EXPECT_FALSE(r.class_parse(w, &out)) << '"' << w << '"';
        EXPECT_EQ(out, kSentinel);
      }
    }
    int out = kSentinel;
    // The explicit length keeps the trailing NUL in the string. A comparison that stops at the NUL
    // would see "FAST" and accept it for the two Mode rows.
    EXPECT_FALSE(r.parse(std::string("FAST\0", 5), &out));
    EXPECT_EQ(out, kSentinel);
  }
}

TEST(MsgEnumerations, SpellingTraps) {
  // Starts at a value other than the one parsed below, so both the untouched output and the later
  // change can be seen.
  pb::RotationMessage_RotationE rot = pb::RotationMessage::ROTATION_270;
  EXPECT_FALSE(pb::RotationMessage_RotationE_Parse("ROTATION_0", &rot));  // digit zero
  EXPECT_EQ(rot, pb::RotationMessage::ROTATION_270);
  EXPECT_TRUE(pb::RotationMessage_RotationE_Parse("ROTATION_O", &rot));   // letter O
  EXPECT_EQ(rot, pb::RotationMessage::ROTATION_O);

  pb::DeviceAttrs_DeviceAttrType t = pb::DeviceAttrs::VI_Dev_Attr;
  // The real name ends in a small "attr", unlike its neighbours.
  EXPECT_FALSE(pb::DeviceAttrs_DeviceAttrType_Parse("ISP_CSC_Attr", &t));
  EXPECT_TRUE(pb::DeviceAttrs_DeviceAttrType_Parse("ISP_Expose_Attr", &t));
  EXPECT_EQ(t, pb::DeviceAttrs::ISP_Expose_Attr);
  // These two differ by a few letters but are separate values, 6 and 1.
  EXPECT_NE(pb::DeviceAttrs::ISP_Expose_Attr, pb::DeviceAttrs::ISP_Exposure_Attr);

  // One check after the three refused names is enough, because any of them writing to the output
  // would change it.
  pb::AppPref_AppPrefType a = pb::AppPref::KRTA_GPIO_PREF;
  EXPECT_FALSE(pb::AppPref_AppPrefType_Parse("KRTA_NTP_PREF", &a));
  EXPECT_FALSE(pb::AppPref_AppPrefType_Parse("krta_basic_pref", &a));
  EXPECT_FALSE(pb::AppPref_AppPrefType_Parse("KRTA_BASIC_PREF ", &a));
  EXPECT_EQ(a, pb::AppPref::KRTA_GPIO_PREF);

  // The two Mode enumerations are distinct types with equal names and values.
  EXPECT_FALSE((std::is_same<pb::RecogMode_Mode, pb::RecogPref_Mode>::value));
  // Compared as integers because the operands are of different enumeration types.
  EXPECT_EQ(static_cast<int>(pb::RecogMode::FINE), static_cast<int>(pb::RecogPref::FINE));

  // Enumerators exist at namespace scope with the prefix and as class constants.
  EXPECT_EQ(pb::RotationMessage_RotationE_ROTATION_90, pb::RotationMessage::ROTATION_90);
  EXPECT_EQ(pb::AlarmMessage_AlarmVal_ALARM_ON, pb::AlarmMessage::ALARM_ON);
  EXPECT_EQ(pb::FAILURE, -1);
  EXPECT_EQ(pb::SUCCESS, 0);
}

}  // namespace
}  // namespace msgtest
