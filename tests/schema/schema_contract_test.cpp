// Guards the wire contract: message order, field numbers, labels, types and
// defaults, enumeration values and the method order of both services, read
// from the descriptor set that the build makes of schema/devmgt.proto. A later
// edit of the schema that renumbers or reorders anything fails here.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorSet;
using google::protobuf::ServiceDescriptor;

// Joined with a dot, this is both the prefix that Local cuts off and the one the enumeration test
// puts back for its lookups, so a renamed package has to be changed here as well.
constexpr char kPackage[] = "com.quorvel.tessadon.hisi";

// One line per field: "<number> <label> <type> <name>[ <type name>][ =<default>]".
using Lines = std::vector<std::string>;

// The message test compares row i with message i of the file, so the position of a row is part of
// the contract and not just its text.
struct MessageContract {
  const char* name;
  // One line per field in declaration order; an empty list, as for EmptyMessage, demands that the
  // message has no fields.
  Lines fields;
};

// The table is built on the first call and returned by reference afterwards. A row must match the
// output of Describe character for character: "10 optional int32 direction =-1" is number 10,
// label, type, name and the declared default.
const std::vector<MessageContract>& ExpectedMessages() {
  static const std::vector<MessageContract> kMessages = {
      {"RotationMessage", {"1 required enum rotatione RotationMessage.RotationE"}},
      {"WdrSwitchMessage", {"1 required enum wdrmode WdrSwitchMessage.WdrMode"}},
      {"TimeRequest", {"1 required string timeutc"}},
      {"UserMessage", {"1 required string username", "2 required string password"}},
      {"RawData", {"1 required bytes data"}},
      {"AppPref",
       {"1 required enum preftype AppPref.AppPrefType =KRTA_BASIC_PREF",
        "2 required bytes prefbytes"}},
      {"DeviceAttrs",
       {"1 required enum deviceattrtype DeviceAttrs.DeviceAttrType =ISP_Exposure_Attr",
        "2 required int32 channel", "3 optional bytes attrbytes"}},
      {"OSDMessage",
       {"1 required enum position OSDMessage.OSDPosition =LEFT_TOP",
        "2 required bytes bmpfilebytes"}},
      {"ColorModeMessage", {"1 required enum mode ColorModeMessage.ColorMode"}},
      {"RecogMode", {"1 required enum mode RecogMode.Mode"}},
      {"RecogPref", {"1 required enum mode RecogPref.Mode", "2 optional int32 maxsameinterval"}},
      {"EmptyMessage", {}},
      {"Speed",
       {"1 required int32 value", "2 required int32 limitation", "3 required int32 status"}},
      {"AnchorBoxMessage",
       {"1 required float xmin", "2 required float ymin", "3 required float xmax",
        "4 required float ymax"}},
      {"DeviceIPMessage", {"1 required string ip"}},
      {"NetworkMessage",
       {"1 required string netdev =eth0", "2 required string ip", "3 required string netmask",
        "4 optional string gateway", "5 optional string hostname", "6 optional string dns",
        "7 optional string bootp"}},
      {"ManagementServerRequest",
       {"1 required string ip", "2 required int32 port", "3 optional int64 timestamp"}},
      {"StatusResponse", {"1 required enum status Status =FAILURE"}},
      {"DeviceNameRequest", {"1 required string name"}},
      {"PlateInfoRequest",
       {"1 required bytes imagebuffer", "2 repeated message plateinfos BasicPlateInfo"}},
      {"BasicPlateInfo",
       {"1 required string plateno", "2 required bytes platenobytes",
        "3 required string platecolorname =unknown", "4 required float xmin",
        "5 required float ymin", "6 required float xmax", "7 required float ymax",
        "8 required float confidence", "9 optional message speed Speed",
        "10 optional int32 direction =-1", "11 optional int32 platetype",
        "12 optional int32 anchorboxno =-1", "13 optional bytes imagebuffer",
        "14 optional int32 peernum", "15 optional int32 seq"}},
      {"RTSPDimRequest", {"1 required enum dim RTSPDimRequest.Dimension"}},
      {"DeviceInfoResponse",
       {"1 required enum status Status =FAILURE", "2 required string devicename",
        "3 required string ip", "4 required string firmware", "5 required string version",
        "6 required string productno", "7 required int32 minversion",
        "8 optional int64 startup", "9 optional bytes attr0"}},
      {"UpgradeRequest",
       {"1 required string filename", "2 required bytes binarycontent",
        "3 required bytes sha256", "4 required enum fileop UpgradeRequest.FileOP",
        "5 required bool modelresource"}},
      {"UpgradeResponse", {"1 required enum code UpgradeResponse.UpgradeCode"}},
      {"UpgradeFile", {"1 repeated message upgraderequests UpgradeRequest"}},
      {"AlarmMessage",
       {"1 required int32 alarmnum", "2 required enum alarmval AlarmMessage.AlarmVal =ALARM_ON"}},
  };
  return kMessages;
}

// Enumerations by full name (without the package), values in declaration order.
struct EnumContract {
  // Nested enumerations carry their message's name, because RecogMode.Mode and RecogPref.Mode
  // would otherwise be the same. Rows are looked up by this name, so their order in the table does
  // not matter, unlike that of the messages.
  const char* name;
  // The order of values does matter: in proto2 an enum field without a declared default takes the
  // first value listed, so swapping two values can change what an unset field reads as.
  Lines values;  // "<number> <NAME>"
};

// Status is the one enumeration at file level; the other rows are declared inside a message. The
// test compares the number of rows with the number of enumerations in the schema, so a new
// enumeration needs a row here.
const std::vector<EnumContract>& ExpectedEnums() {
  static const std::vector<EnumContract> kEnums = {
      {"Status", {"-1 FAILURE", "0 SUCCESS"}},
      {"RotationMessage.RotationE",
       {"0 ROTATION_O", "1 ROTATION_90", "2 ROTATION_180", "3 ROTATION_270"}},
      {"WdrSwitchMessage.WdrMode", {"0 WDR_OFF", "1 WDR_ON"}},
      {"AppPref.AppPrefType",
       {"1 KRTA_BASIC_PREF", "2 KRTA_SERIAL_PORT_PREF", "3 KRTA_GPIO_PREF",
        "4 KRTA_CLOUD_SERVER_PREF", "5 KRTA_ANCHORBOX_PREF", "6 KRTA_NTP_CONF"}},
      {"DeviceAttrs.DeviceAttrType",
       {"1 ISP_Exposure_Attr", "2 ISP_WDR_Exposure_Attr", "3 VI_Dev_Attr", "4 LPR_BASIC_PREF",
        "5 ISP_CSC_attr", "6 ISP_Expose_Attr"}},
      {"OSDMessage.OSDPosition", {"1 LEFT_TOP", "2 RIGHT_TOP", "3 LEFT_BOTTOM", "4 RIGHT_BOTTOM"}},
      {"ColorModeMessage.ColorMode", {"0 COLORFUL", "1 GRAY"}},
      {"RecogMode.Mode", {"0 FAST", "1 FINE"}},
      {"RecogPref.Mode", {"0 FAST", "1 FINE"}},
      {"RTSPDimRequest.Dimension",
       {"0 DIM_640_480", "1 DIM_1280_720", "2 DIM_1920_1080", "3 DIM_1600_1200"}},
      {"UpgradeRequest.FileOP", {"0 NEW", "1 APPEND"}},
      {"UpgradeResponse.UpgradeCode", {"0 OK", "1 SHA_ERROR", "2 OUTOF_SPACE"}},
      {"AlarmMessage.AlarmVal", {"0 ALARM_OFF", "1 ALARM_ON"}},
  };
  return kEnums;
}

struct ServiceContract {
  const char* name;
  // The types are written without the package, as Local returns them.
  Lines methods;  // "<name> <request> <response>"
};

// The position of a method is its index, counted from 0: login is 1, get_device_info is 2, and the
// 26 methods of the first service end at 25. The dispatch test calls methods by these numbers.
// Names are on the wire too, since gRPC builds the call path from service and method name, so the
// spelling must stay as it is.
const std::vector<ServiceContract>& ExpectedServices() {
  static const std::vector<ServiceContract> kServices = {
      {"DeviceManagment",
       {"resetPrefs EmptyMessage StatusResponse",
        "login UserMessage StatusResponse",
        "get_device_info EmptyMessage DeviceInfoResponse",
        "set_device_network NetworkMessage StatusResponse",
        "get_device_network EmptyMessage NetworkMessage",
        "set_anchor_box AnchorBoxMessage StatusResponse",
        "get_anchor_box EmptyMessage AnchorBoxMessage",
        "set_managment_server ManagementServerRequest StatusResponse",
        "reboot_device EmptyMessage StatusResponse",
        "dis_connect ManagementServerRequest StatusResponse",
        "upgrade UpgradeRequest UpgradeResponse",
        "read_iic_user_data EmptyMessage RawData",
        "write_iic_user_data RawData StatusResponse",
        "put_3des_key RawData StatusResponse",
        "get_device_attr DeviceAttrs DeviceAttrs",
        "set_device_attr DeviceAttrs StatusResponse",
        "set_osd_logo OSDMessage StatusResponse",
        "set_app_pref AppPref StatusResponse",
        "get_app_pref AppPref AppPref",
        "write_serial_port RawData RawData",
        "write_gpio RawData StatusResponse",
        "alarm_out AlarmMessage StatusResponse",
        "take_snapshot EmptyMessage StatusResponse",
        "set_rtc_time TimeRequest StatusResponse",
        "switch_wdr WdrSwitchMessage StatusResponse",
        "rotate_video RotationMessage StatusResponse"}},
      {"DeviceCommunication", {"post_plate_info PlateInfoRequest StatusResponse"}},
  };
  return kServices;
}

// The name relative to the package: "AppPref.AppPrefType".
std::string Local(const std::string& full_name) {
  // The closing dot keeps a longer package that merely begins with the same letters from being
  // cut.
  const std::string prefix = std::string(kPackage) + ".";
  // Searching backwards from position 0 can match at the very start and nowhere else, which makes
  // this a "starts with" test. A name from another package comes back whole and so shows up in the
  // comparison.
  return full_name.rfind(prefix, 0) == 0 ? full_name.substr(prefix.size()) : full_name;
}

// Meant for a field that declares a default; Describe checks that before calling.
std::string DefaultText(const FieldDescriptor& field) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_ENUM:
      return field.default_value_enum()->name();
    // This C++ type covers both string and bytes fields, such as netdev with its default eth0.
    case FieldDescriptor::CPPTYPE_STRING:
      return field.default_value_string();
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(field.default_value_int32());
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(field.default_value_int64());
    default:
      // Reached for float, bool and the other types not handled above. No row contains "=?", so a
      // default added to such a field fails the message test until a case is written for it.
      return "?";
  }
}

// Turns one field into the text form of the table. For platecolorname the parts are "3",
// "required", "string" and the name, followed by " =unknown" because a default is declared.
std::string Describe(const FieldDescriptor& field) {
  // Indexed by protobuf's label number, where optional is 1, required 2 and repeated 3; the first
  // entry just fills the unused index 0.
  static const char* const kLabels[] = {"?", "optional", "required", "repeated"};
  std::ostringstream line;
  line << field.number() << ' ' << kLabels[field.label()] << ' ' << field.type_name() << ' '
       << field.name();
  // The enum type is null unless the field is an enum, and the message type is null unless it is a
  // message, so at most one type name is added.
  if (field.enum_type() != nullptr) line << ' ' << Local(field.enum_type()->full_name());
  if (field.message_type() != nullptr) line << ' ' << Local(field.message_type()->full_name());
  // True just for a default written in the schema, not for the implicit zero or empty value, so
  // adding or dropping an explicit default changes the line.
  if (field.has_default_value()) line << " =" << DefaultText(field);
  return line.str();
}

// The descriptors are read but not changed by the tests, so one load serves the whole suite.
class SchemaContract : public testing::Test {
 protected:
  // A failed ASSERT leaves this function but does not by itself end the tests. file_ then stays
  // null, which is why each test begins by checking it.
  static void SetUpTestSuite() {
    // The path is a macro that the build has to define as a string. Binary mode matters because
    // the set is serialized protobuf, which newline translation would damage.
    std::ifstream in(TESSADON_DESCRIPTOR_SET, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << TESSADON_DESCRIPTOR_SET;
    FileDescriptorSet set;
    ASSERT_TRUE(set.ParseFromIstream(&in));
    // BuildFile needs every imported file to be in the pool already, so a single file without
    // imports can be built straight away.
    ASSERT_EQ(set.file_size(), 1) << "the schema must import nothing";
    // A pool of its own is needed because the schema asks for the lite runtime, whose generated
    // classes carry no descriptors to inspect.
    pool_ = new DescriptorPool();
    // The result is null if the file is not valid. Otherwise it belongs to the pool and does not
    // depend on the local set, which goes away when this function returns.
    file_ = pool_->BuildFile(set.file(0));
    ASSERT_NE(file_, nullptr);
  }
  static void TearDownTestSuite() {
    // Frees the file descriptor together with the pool, so both pointers are cleared. Deleting
    // null is harmless if the set-up stopped early.
    delete pool_;
    pool_ = nullptr;
    file_ = nullptr;
  }
  static DescriptorPool* pool_;
  // Borrowed from pool_ and valid just as long as the pool is; it must not be deleted on its own.
  static const FileDescriptor* file_;
};

DescriptorPool* SchemaContract::pool_ = nullptr;
const FileDescriptor* SchemaContract::file_ = nullptr;

TEST_F(SchemaContract, FileOptions) {
  ASSERT_NE(file_, nullptr);
  // The name is the path given to the schema compiler relative to its search folder, so it has no
  // "schema/" in front.
  EXPECT_EQ(file_->name(), "devmgt.proto");
  EXPECT_EQ(file_->package(), kPackage);
  // Required labels and declared defaults, which the tables rely on, exist in proto2 but not in
  // proto3.
  EXPECT_EQ(file_->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // The lite runtime also decides the error text for a request that lacks a required field, which
  // the dispatch test compares word for word.
  EXPECT_EQ(file_->options().optimize_for(), google::protobuf::FileOptions::LITE_RUNTIME);
  EXPECT_EQ(file_->dependency_count(), 0);
}

TEST_F(SchemaContract, MessagesInOrderWithTheirFields) {
  ASSERT_NE(file_, nullptr);
  const auto& expected = ExpectedMessages();
  // Must be an ASSERT: with a longer schema the loop below would index past the end of the table.
  ASSERT_EQ(file_->message_type_count(), static_cast<int>(expected.size()));
  for (int i = 0; i < file_->message_type_count(); ++i) {
    const Descriptor& message = *file_->message_type(i);
    SCOPED_TRACE(message.name());
    EXPECT_EQ(message.name(), expected[i].name) << "message " << i;
    // Describe looks at fields alone, so a nested message would go unnoticed without this check.
    // It also rules out map fields, for which protobuf generates a nested entry type.
    EXPECT_EQ(message.nested_type_count(), 0) << "no message is nested";
    // Neither a oneof nor an extension range shows in a field's line, so both are checked on their
    // own.
    EXPECT_EQ(message.oneof_decl_count(), 0);
    EXPECT_EQ(message.extension_range_count(), 0);
    Lines fields;
    for (int f = 0; f < message.field_count(); ++f) fields.push_back(Describe(*message.field(f)));
    // Comparing whole lists catches a missing, added or moved field as well as a changed one.
    EXPECT_EQ(fields, expected[i].fields);
  }
}

TEST_F(SchemaContract, EnumerationValuesInOrder) {
  ASSERT_NE(file_, nullptr);
  // Collected for its size; the values themselves are read through the lookup by name below.
  std::vector<const EnumDescriptor*> enums;
  for (int i = 0; i < file_->enum_type_count(); ++i) enums.push_back(file_->enum_type(i));
  // One level is enough, because the message test insists that no message contains another.
  for (int m = 0; m < file_->message_type_count(); ++m) {
    for (int e = 0; e < file_->message_type(m)->enum_type_count(); ++e) {
      enums.push_back(file_->message_type(m)->enum_type(e));
    }
  }
  const auto& expected = ExpectedEnums();
  // Equal counts, together with the lookup of each distinct name below, mean that the schema has
  // no enumeration the table leaves out.
  ASSERT_EQ(enums.size(), expected.size());
  for (const EnumContract& contract : expected) {
    SCOPED_TRACE(contract.name);
    const EnumDescriptor* found =
        pool_->FindEnumTypeByName(std::string(kPackage) + "." + contract.name);
    ASSERT_NE(found, nullptr);
    Lines values;
    for (int v = 0; v < found->value_count(); ++v) {
      values.push_back(std::to_string(found->value(v)->number()) + " " + found->value(v)->name());
    }
    EXPECT_EQ(values, contract.values);
  }
}

TEST_F(SchemaContract, ServicesAndMethodsInIndexOrder) {
  ASSERT_NE(file_, nullptr);
  const auto& expected = ExpectedServices();
  // As with the messages, stopping here keeps expected[s] within the table.
  ASSERT_EQ(file_->service_count(), static_cast<int>(expected.size()));
  for (int s = 0; s < file_->service_count(); ++s) {
    const ServiceDescriptor& service = *file_->service(s);
    SCOPED_TRACE(service.name());
    EXPECT_EQ(service.name(), expected[s].name);
    Lines methods;
    for (int m = 0; m < service.method_count(); ++m) {
      const auto& method = *service.method(m);
      // Streaming would not show in the method's line, so it is checked separately: each call is
      // one request and one answer.
      EXPECT_FALSE(method.client_streaming() || method.server_streaming()) << method.name();
      methods.push_back(method.name() + " " + Local(method.input_type()->full_name()) + " " +
                        Local(method.output_type()->full_name()));
    }
    EXPECT_EQ(methods, expected[s].methods);
  }
}

}  // namespace
