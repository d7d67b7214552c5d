// The fatal checks and assertions that guard misuse of the messages, as the
// runtime (protobuf 3.21.12, Debian, debug checks on) really reports them.
//
// A failed runtime check logs "[libprotobuf FATAL <file>:<line>] CHECK
// failed: ..." and throws google::protobuf::FatalException. The death tests
// call the failing statement inside a noexcept function, so the exception
// ends the process (std::terminate) exactly as it would in a caller that
// does not catch it. Failed assertions abort with glibc's report.
#include <functional>

#include "test_support.h"

namespace msgtest {
namespace {

using google::protobuf::FatalException;

// Re-executing the binary for each death test keeps the children clean
// under AddressSanitizer. Under an emulator the child cannot re-execute the
// foreign binary, so there it only forks. The flag is set from a test
// environment, not from a static initialiser, which could run before gtest's
// own flag exists.
#ifdef TESSADON_TESTS_EMULATED
constexpr char kDeathTestStyle[] = "fast";
#else
// Both branches define the same name, so the environment that sets the flag and the test that
// reads it back agree in either build.
constexpr char kDeathTestStyle[] = "threadsafe";
#endif

// Sets the death test style once for the whole program. Registering it hands the object to gtest,
// which runs SetUp before the first test and deletes it at the end, so nothing here may free it.
class DeathTestStyle : public ::testing::Environment {
 public:
  // Runs after gtest has read its command line, so this value replaces a style given there.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, kDeathTestStyle); }
};
::testing::Environment* const kDeathTestStyleEnvironment =
    ::testing::AddGlobalTestEnvironment(new DeathTestStyle);

// If f returns normally, so does this, and the surrounding EXPECT_DEATH then fails because the
// child did not die. Without noexcept the exception would leave the death test statement instead
// of ending the process.
void Uncaught(const std::function<void()>& f) noexcept { f(); }

// The parentheses are escaped because this is joined to a regular expression; the exact-text
// comparisons spell the same phrase without backslashes.
const char kLite[] = "\\(cannot determine missing fields for lite message\\)";

// ---------------------------------------------------------------------------
// MergeFrom(self): every type throws with the 3.21 text, and the message is
// left as it was.
template <class T>
class MsgMergeSelf : public ::testing::Test {};
TYPED_TEST_SUITE(MsgMergeSelf, AllMessageTypes, MessageTypeName);

TYPED_TEST(MsgMergeSelf, ThrowsFatalExceptionAndLeavesMessageUnchanged) {
  // Collects the log entries for the checks at the end and must exist before the failing call.
  LogCapture log;
  TypeParam m = Complete<TypeParam>();
  const std::string before = PartialBytes(m);
  try {
    // The check compares addresses, so it is passing the very same object that fails, not one with
    // equal contents.
    m.MergeFrom(m);
    ADD_FAILURE() << "MergeFrom(self) returned";
  } catch (const FatalException& e) {
    // The exception text holds only the condition. File and line are kept apart from it, which is
    // why the file name is checked separately.
    EXPECT_STREQ(e.what(), "CHECK failed: (&from) != (_this): ");
    // Cuts off whatever folder the build put in front, so "/x/gens/devmgt.pb.cc" is compared as
    // "gens/devmgt.pb.cc". If "gens/" does not occur, rfind gives npos and substr throws, which
    // also fails the test.
    EXPECT_EQ(std::string(e.filename()).substr(std::string(e.filename()).rfind("gens/")),
              "gens/devmgt.pb.cc");
  }
  EXPECT_EQ(PartialBytes(m), before);
  const auto entries = log.entries();
  // An assertion, not an expectation, because the lines below read the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, google::protobuf::LOGLEVEL_FATAL);
  EXPECT_EQ(entries[0].message, "CHECK failed: (&from) != (_this): ");
}

TEST(MsgFatalChecksDeathTest, MergeFromSelf) {
  // Shows that the environment above ran before the tests; otherwise the children would be started
  // in gtest's default style.
  EXPECT_EQ(GTEST_FLAG_GET(death_test_style), kDeathTestStyle);
  pb::PlateInfoRequest p = Complete<pb::PlateInfoRequest>();
  // No LogCapture here: the pattern is matched against the child's stderr, so the message has to
  // reach the default log handler.
  EXPECT_DEATH(Uncaught([&] { p.MergeFrom(p); }),
               "\\[libprotobuf FATAL [^]]*gens/devmgt\\.pb\\.cc:[0-9]+\\] "
               "CHECK failed: \\(&from\\) != \\(_this\\): ");
  // A message with nothing set fails the same way, so the check does not depend on there being
  // fields to merge.
  pb::StatusResponse s;
  EXPECT_DEATH(Uncaught([&] { s.MergeFrom(s); }), "CHECK failed: \\(&from\\) != \\(_this\\)");
}

// ---------------------------------------------------------------------------
// Repeated index out of range. Indices pass through Opaque() so that the
// compiler does not warn about the constant out-of-range subscripts.
int Opaque(int v) {
  // A volatile read has to happen at run time, so the compiler cannot carry the constant through
  // to the subscript.
  volatile int x = v;
  return x;
}

// One access that must fail. The exception test compares the text exactly, while the death test
// uses it only to choose between two patterns.
struct IndexCase {
  const char* name;
  std::function<void()> run;
  const char* what;  // FatalException::what()
};

const std::vector<IndexCase>& IndexCases() {
  // These messages are static because the lambdas in the table name them without capturing them,
  // and the table outlives this call. They are not const, since some cases call the mutable
  // accessors.
  static pb::PlateInfoRequest empty_request;
  static pb::PlateInfoRequest one_plate = [] {
    pb::PlateInfoRequest r; r.add_plateinfos(); return r;
  }();
  static pb::UpgradeFile two_requests = [] {
    pb::UpgradeFile f; f.add_upgraderequests(); f.add_upgraderequests(); return f;
  }();
  // There are two checks, one for each bound. A negative index is reported by the lower one: -1 is
  // less than the size 1, so the upper check alone would let it through.
  static const std::vector<IndexCase> cases = {
      {"plateinfos(0) of none", [] { (void)empty_request.plateinfos(Opaque(0)); },
       "CHECK failed: (index) < (current_size_): "},
      {"plateinfos(-1)", [] { (void)one_plate.plateinfos(Opaque(-1)); }, "CHECK failed: (index) >= (0): "},
      {"mutable_plateinfos(1) of one", [] { (void)one_plate.mutable_plateinfos(Opaque(1)); },
       "CHECK failed: (index) < (current_size_): "},
      {"upgraderequests(2) of two", [] { (void)two_requests.upgraderequests(Opaque(2)); },
       "CHECK failed: (index) < (current_size_): "},
      {"mutable_upgraderequests(-5)", [] { (void)two_requests.mutable_upgraderequests(Opaque(-5)); },
       "CHECK failed: (index) >= (0): "},
  };
  return cases;
}

TEST(MsgFatalChecks, RepeatedIndexOutOfRangeThrows) {
  // Keeps the expected FATAL lines out of the test output.
  LogCapture quiet;
  for (const IndexCase& c : IndexCases()) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      // Reached only when the access returned; it records the failure and the loop goes on to the
      // next case.
      ADD_FAILURE() << "no check fired";
    } catch (const FatalException& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

TEST(MsgFatalChecksDeathTest, RepeatedIndexOutOfRange) {
  for (const IndexCase& c : IndexCases()) {
    SCOPED_TRACE(c.name);
    const std::string what = c.what;
    // The accessors are inline, so the report names the runtime's header and not the generated
    // file. A text with ">=" selects the lower-bound pattern, as for index -5; the others select
    // the upper-bound one.
    const std::string regex =
        std::string("\\[libprotobuf FATAL [^]]*repeated_ptr_field\\.h:[0-9]+\\] CHECK failed: ") +
        (what.find(">=") != std::string::npos ? "\\(index\\) >= \\(0\\): "
                                              : "\\(index\\) < \\(current_size_\\): ");
    EXPECT_DEATH(Uncaught(c.run), regex);
  }
}

// ---------------------------------------------------------------------------
// Serialising an incomplete message through a checked entry point.
struct SerializeCase {
  const char* name;
  std::function<void(const google::protobuf::MessageLite&)> run;
};

const std::vector<SerializeCase>& SerializeCases() {
  static const std::vector<SerializeCase> cases = {
      {"SerializeToString", [](const auto& m) { std::string s; (void)m.SerializeToString(&s); }},
      {"SerializeAsString", [](const auto& m) { (void)m.SerializeAsString(); }},
      {"AppendToString", [](const auto& m) { std::string s; (void)m.AppendToString(&s); }},
      {"SerializeToArray", [](const auto& m) {
         char buf[512]; (void)m.SerializeToArray(buf, sizeof buf);
       }},
  };
  return cases;
}

// Builds the exact exception text for a full type name. The lite runtime cannot list the missing
// fields, so the phrase in parentheses is the same for every type.
std::string SerializeWhat(const std::string& type) {
  return "CHECK failed: IsInitialized(): Can't serialize message of type \"" + type +
         "\" because it is missing required fields: "
         "(cannot determine missing fields for lite message)";
}

TEST(MsgFatalChecks, SerializeIncompleteThrows) {
  LogCapture quiet;
  pb::PlateInfoRequest plate_without_confidence = Complete<pb::PlateInfoRequest>();
  // Only the second plate is incomplete, so the check has to descend into the elements of the
  // repeated field to find it.
  plate_without_confidence.mutable_plateinfos(1)->clear_confidence();
  // One message lacks its own required field and the other lacks one in a nested message. The
  // pointers stay valid because the default instance is static and the plate message outlives the
  // loops.
  const std::vector<const google::protobuf::MessageLite*> incomplete = {
      &pb::StatusResponse::default_instance(), &plate_without_confidence};
  for (const auto* m : incomplete) {
    for (const SerializeCase& c : SerializeCases()) {
      SCOPED_TRACE(m->GetTypeName() + " " + c.name);
      try {
        c.run(*m);
        ADD_FAILURE() << "no check fired";
      } catch (const FatalException& e) {
        // The type named is the one being serialised, also when the missing field belongs to a
        // message nested in it.
        EXPECT_EQ(std::string(e.what()), SerializeWhat(m->GetTypeName()));
      }
    }
  }
  // The partial entry point writes what is present.
  std::string out;
  // Shows that the message itself can be encoded and that only the checked entry points refuse it.
  EXPECT_TRUE(plate_without_confidence.SerializePartialToString(&out));
  EXPECT_FALSE(out.empty());
}

TEST(MsgFatalChecksDeathTest, SerializeIncomplete) {
  pb::UpgradeRequest r = Complete<pb::UpgradeRequest>();
  // A single field is removed from a complete sample, so nothing else can be the cause of the
  // failure.
  r.clear_modelresource();
  EXPECT_DEATH(Uncaught([&] { std::string s; (void)r.SerializeToString(&s); }),
               std::string("\\[libprotobuf FATAL google/protobuf/message_lite\\.cc:[0-9]+\\] "
                           "CHECK failed: IsInitialized\\(\\): Can't serialize message of type "
                           "\"com\\.quorvel\\.tessadon\\.hisi\\.UpgradeRequest\" because it is "
                           "missing required fields: ") + kLite);
}

// ---------------------------------------------------------------------------
// CheckTypeAndMergeFrom with a message of another type: down_cast assertion.
TEST(MsgAssertionsDeathTest, CheckTypeAndMergeFromAnotherType) {
  pb::StatusResponse s;
  pb::EmptyMessage e;
  // The parameter is the base class, so the compiler accepts any message and the mismatch shows
  // only at run time. The assertion aborts the process instead of throwing, so Uncaught is not
  // needed.
  EXPECT_DEATH(static_cast<google::protobuf::MessageLite&>(s).CheckTypeAndMergeFrom(e),
               "casts\\.h:[0-9]+: .*down_cast.*To = const com::quorvel::tessadon::hisi::"
               "StatusResponse\\*.*Assertion `f == nullptr \\|\\| dynamic_cast<To>\\(f\\) != "
               "nullptr' failed");
  pb::RecogMode mode;
  pb::RecogPref pref;  // same field layout, still another type
  EXPECT_DEATH(static_cast<google::protobuf::MessageLite&>(pref).CheckTypeAndMergeFrom(mode),
               "Assertion `f == nullptr \\|\\| dynamic_cast<To>\\(f\\) != nullptr' failed");
}

// ---------------------------------------------------------------------------
// Enumeration setters given a number outside the enumeration.
struct SetterCase {
  const char* name;
  std::function<void()> run;
  const char* regex;
};

// Builds the pattern from the class, the field and the namespace-scope name of the enumeration.
// With AppPref, preftype and AppPref_AppPrefType it looks for "AppPref::_internal_set_preftype"
// followed by a failed "AppPref_AppPrefType_IsValid(value)".
#define TESS_ASSERT_RE(CLASS, FIELD, ENUM)                                              \
  "gens/devmgt\\.pb\\.h:[0-9]+: .*" #CLASS "::_internal_set_" #FIELD                     \
  ".*Assertion `::com::quorvel::tessadon::hisi::" #ENUM "_IsValid\\(value\\)' failed"

TEST(MsgAssertionsDeathTest, EnumerationSetterRejectsNonMember) {
  // Each number lies directly beside the valid range: 4 for a rotation of 0 to 3, 0 for a
  // preference type that starts at 1, and 1 or -2 for Status, which has only -1 and 0.
  const std::vector<SetterCase> cases = {
      {"StatusResponse.status 1", [] { pb::StatusResponse m; m.set_status(static_cast<pb::Status>(1)); },
       TESS_ASSERT_RE(StatusResponse, status, Status)},
      {"DeviceInfoResponse.status -2",
       [] { pb::DeviceInfoResponse m; m.set_status(static_cast<pb::Status>(-2)); },
       TESS_ASSERT_RE(DeviceInfoResponse, status, Status)},
      {"RotationMessage.rotatione 4",
       [] { pb::RotationMessage m; m.set_rotatione(static_cast<pb::RotationMessage_RotationE>(4)); },
       TESS_ASSERT_RE(RotationMessage, rotatione, RotationMessage_RotationE)},
      {"WdrSwitchMessage.wdrmode 2",
       [] { pb::WdrSwitchMessage m; m.set_wdrmode(static_cast<pb::WdrSwitchMessage_WdrMode>(2)); },
       TESS_ASSERT_RE(WdrSwitchMessage, wdrmode, WdrSwitchMessage_WdrMode)},
      {"AppPref.preftype 0",
       [] { pb::AppPref m; m.set_preftype(static_cast<pb::AppPref_AppPrefType>(0)); },
       TESS_ASSERT_RE(AppPref, preftype, AppPref_AppPrefType)},
      {"DeviceAttrs.deviceattrtype 7",
       [] { pb::DeviceAttrs m; m.set_deviceattrtype(static_cast<pb::DeviceAttrs_DeviceAttrType>(7)); },
       TESS_ASSERT_RE(DeviceAttrs, deviceattrtype, DeviceAttrs_DeviceAttrType)},
      {"OSDMessage.position 0",
       [] { pb::OSDMessage m; m.set_position(static_cast<pb::OSDMessage_OSDPosition>(0)); },
       TESS_ASSERT_RE(OSDMessage, position, OSDMessage_OSDPosition)},
      {"ColorModeMessage.mode 2",
       [] { pb::ColorModeMessage m; m.set_mode(static_cast<pb::ColorModeMessage_ColorMode>(2)); },
       TESS_ASSERT_RE(ColorModeMessage, mode, ColorModeMessage_ColorMode)},
      {"RecogMode.mode -1", [] { pb::RecogMode m; m.set_mode(static_cast<pb::RecogMode_Mode>(-1)); },
       TESS_ASSERT_RE(RecogMode, mode, RecogMode_Mode)},
      {"RecogPref.mode 2", [] { pb::RecogPref m; m.set_mode(static_cast<pb::RecogPref_Mode>(2)); },
       TESS_ASSERT_RE(RecogPref, mode, RecogPref_Mode)},
      {"RTSPDimRequest.dim 4",
       [] { pb::RTSPDimRequest m; m.set_dim(static_cast<pb::RTSPDimRequest_Dimension>(4)); },
       TESS_ASSERT_RE(RTSPDimRequest, dim, RTSPDimRequest_Dimension)},
      {"UpgradeRequest.fileop 2",
       [] { pb::UpgradeRequest m; m.set_fileop(static_cast<pb::UpgradeRequest_FileOP>(2)); },
       TESS_ASSERT_RE(UpgradeRequest, fileop, UpgradeRequest_FileOP)},
      {"UpgradeResponse.code 3",
       [] { pb::UpgradeResponse m; m.set_code(static_cast<pb::UpgradeResponse_UpgradeCode>(3)); },
       TESS_ASSERT_RE(UpgradeResponse, code, UpgradeResponse_UpgradeCode)},
      {"AlarmMessage.alarmval 2",
       [] { pb::AlarmMessage m; m.set_alarmval(static_cast<pb::AlarmMessage_AlarmVal>(2)); },
       TESS_ASSERT_RE(AlarmMessage, alarmval, AlarmMessage_AlarmVal)},
  };
  for (const SetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly, since a failed assertion aborts without an exception that would have to be
    // stopped.
    EXPECT_DEATH(c.run(), c.regex);
  }
}
#undef TESS_ASSERT_RE

// ---------------------------------------------------------------------------
// The checked parse of an incomplete message is not fatal: it returns false
// and logs one ERROR naming the action and the full type name.
TEST(MsgCheckedParse, IncompleteReturnsFalseAndLogsParseError) {
  // The target is held through the base class so that one loop can handle different message types.
  struct Row {
    std::unique_ptr<google::protobuf::MessageLite> message;
    std::string bytes;
  };
  std::vector<Row> rows;
  // No bytes at all is a well-formed encoding, so only the required-field check can refuse it.
  rows.push_back({std::make_unique<pb::StatusResponse>(), ""});
  // Fields 2 and 3, each present with length 0. The encoding is sound, yet something required is
  // still unset.
  rows.push_back({std::make_unique<pb::NetworkMessage>(), Hex("12 00 1A 00")});
  {
    pb::PlateInfoRequest r = Complete<pb::PlateInfoRequest>();
    // The gap is two levels down, in the speed of the first plate.
    r.mutable_plateinfos(0)->mutable_speed()->clear_status();
    rows.push_back({std::make_unique<pb::PlateInfoRequest>(), PartialBytes(r)});
  }
  {
    pb::UpgradeFile f = Complete<pb::UpgradeFile>();
    // Here the second element of a repeated field is the incomplete one.
    f.mutable_upgraderequests(1)->clear_sha256();
    rows.push_back({std::make_unique<pb::UpgradeFile>(), PartialBytes(f)});
  }
  for (Row& row : rows) {
    const std::string type = row.message->GetTypeName();
    SCOPED_TRACE(type);
    // Created anew for each row, so the entry counts below start from zero.
    LogCapture log;
    EXPECT_FALSE(row.message->ParseFromString(row.bytes));
    EXPECT_FALSE(row.message->ParseFromArray(row.bytes.data(), static_cast<int>(row.bytes.size())));
    const auto entries = log.entries();
    // One entry for each of the two checked parses above.
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
      EXPECT_EQ(e.level, google::protobuf::LOGLEVEL_ERROR);
      EXPECT_EQ(e.message, "Can't parse message of type \"" + type +
                               "\" because it is missing required fields: "
                               "(cannot determine missing fields for lite message)");
    }
    // The partial entry point accepts the same bytes, silently.
    EXPECT_TRUE(row.message->ParsePartialFromString(row.bytes));
    // Still two, so the partial parse added nothing to the log.
    EXPECT_EQ(log.entries().size(), 2u);
    // The incomplete message was fully read, since it encodes to the same bytes again.
    EXPECT_EQ(PartialBytes(*row.message), row.bytes);
  }
}

TEST(MsgCheckedParse, DefaultHandlerWritesTheErrorToStderr) {
  pb::StatusResponse s;
  ::testing::internal::CaptureStderr();
  // Field 1 with the value 5, which is not a Status member. The number is set aside as an unknown
  // field and status stays unset, so the parse fails over the missing field and not over malformed
  // bytes.
  EXPECT_FALSE(s.ParseFromString(Hex("08 05")));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A reverse search limited to position 0 finds the text only at the very start. The line number
  // that follows is left out of both patterns.
  EXPECT_EQ(err.rfind("[libprotobuf ERROR google/protobuf/message_lite.cc:", 0), 0u) << err;
  EXPECT_NE(err.find("] Can't parse message of type "
                     "\"com.quorvel.tessadon.hisi.StatusResponse\" because it is missing "
                     "required fields: (cannot determine missing fields for lite message)"),
            std::string::npos)
      << err;
}

TEST(MsgCheckedParse, MalformedInputFailsWithoutLogging) {
  // The missing-field error belongs to input that was decoded to its end. Malformed bytes stop the
  // parse earlier, so nothing is logged, even for the first input, where status is unset as well.
  LogCapture log;
  pb::StatusResponse s;
  EXPECT_FALSE(s.ParseFromString(Hex("08")));           // truncated varint
  // The first two bytes set status to 0, so the message is complete and only the stray tag can
  // cause the refusal.
  EXPECT_FALSE(s.ParseFromString(Hex("08 00 0C")));     // end-group tag
  EXPECT_FALSE(s.ParseFromString(Hex("08 00 00")));     // tag 0
  // The length says five bytes, but only one follows.
  EXPECT_FALSE(s.ParseFromString(Hex("0A 05 01")));     // length past the end
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace msgtest
