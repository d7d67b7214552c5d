// The JSON request path without a network: encoding, decoding and the
// refusals with the offending field named.
#include "cli/schema/json_codec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "cli/device/reply_text.h"
#include "cli/schema/schema.h"
#include "gens/devmgt.pb.h"

namespace tessadon::cli {
namespace {

namespace hisi = com::quorvel::tessadon::hisi;

// Tests the conversion between JSON and protobuf messages in both directions, and the wording of
// refusals. Most tests name a method of the built-in schema, pass JSON to JsonToRequestBytes, then
// parse the bytes with the generated classes or search the error for a fragment; ReplyBytesToJson
// covers the way back. Integer kinds the schema lacks go through a message type built at run time
// and JsonToMessage. BuiltIn creates the schema on its first call and gives up ownership, so the
// tests share one object that is never destroyed.
const Schema& BuiltIn() {
  static const Schema* const schema = Schema::BuiltIn().release();
  return *schema;
}

TEST(JsonCodec, RequestAndReplyRoundTripThroughTheWireForm) {
  const std::string json =
      R"({"netdev":"eth1","ip":"10.1.2.3","netmask":"255.255.0.0","bootp":""})";
  std::string bytes, error;
  // The bytes made for the set request are decoded below as the reply of the get method, which
  // works because both carry the same message.
  ASSERT_TRUE(JsonToRequestBytes(BuiltIn(), "set_device_network", json, &bytes, &error)) << error;
  hisi::NetworkMessage network;
  ASSERT_TRUE(network.ParseFromString(bytes));
  EXPECT_EQ(network.netdev(), "eth1");
  // An empty string that was given counts as present, while a field left out stays absent. Both
  // facts must survive the wire form for the round trip to match.
  EXPECT_TRUE(network.has_bootp());
  EXPECT_FALSE(network.has_gateway());

  std::string back;
  ASSERT_TRUE(ReplyBytesToJson(BuiltIn(), "get_device_network", bytes, &back, &error)) << error;
  // Comparing parsed values keeps key order and spacing out of the test.
  EXPECT_EQ(nlohmann::json::parse(back), nlohmann::json::parse(json));
}

TEST(JsonCodec, BytesEnumsAndSixtyFourBitNumbersUseTheJsonMapping) {
  hisi::DeviceInfoResponse info;
  info.set_status(hisi::FAILURE);
  info.set_devicename("cam");
  info.set_ip("1.2.3.4");
  info.set_firmware("f");
  info.set_version("v");
  info.set_productno("p");
  info.set_minversion(-1);
  info.set_startup(1766262000123LL);
  // The explicit length is needed because the first byte is NUL, which would end a plain C string
  // at once.
  info.set_attr0(std::string("\x00\xff", 2));
  std::string json, error;
  // A method may be given as a bare name, as Service/method as here, or as the full path with a
  // leading slash as in the upgrade request below.
  ASSERT_TRUE(ReplyBytesToJson(BuiltIn(), "DeviceManagment/get_device_info",
                               info.SerializeAsString(), &json, &error));
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["status"], "FAILURE");
  EXPECT_EQ(parsed["minversion"], -1);
  // The JSON mapping writes 64-bit integers as strings, since many JSON readers hold numbers as
  // doubles, while the 32-bit minversion stays a number.
  EXPECT_EQ(parsed["startup"], "1766262000123");
  // The bytes 00 ff split into the six-bit groups 0, 15 and 60, which are A, P and 8, and one '='
  // fills the last place.
  EXPECT_EQ(parsed["attr0"], "AP8=");

  std::string bytes;
  ASSERT_TRUE(
      JsonToRequestBytes(BuiltIn(), "/com.quorvel.tessadon.hisi.DeviceManagment/upgrade",
                         R"({"filename":"a","binarycontent":"AP8=","sha256":"","fileop":"APPEND",
          "modelresource":true})",
                         &bytes, &error))
      << error;
  hisi::UpgradeRequest upgrade;
  ASSERT_TRUE(upgrade.ParseFromString(bytes));
  EXPECT_EQ(upgrade.binarycontent(), std::string("\x00\xff", 2));
  EXPECT_EQ(upgrade.fileop(), hisi::UpgradeRequest::APPEND);
}

TEST(JsonCodec, RefusesRequestsThatDoNotMatchTheMessageNamingTheField) {
  struct Case {
    const char* method;
    const char* json;
    const char* expected;
  };
  // Some cases turn on a detail. A null password counts as missing. 1e39 fits a double but not a
  // float, whose largest value is about 3.4e38, and 1e400 fits neither. In the broken object, the
  // stray brace is the eighth character of the second line.
  const Case cases[] = {
      {"login", R"({"username":"a","password":"b","extra":1})", "unknown field extra"},
      {"login", R"({"username":"a"})", "missing field password"},
      {"login", R"({"password":null})", "missing fields username, password"},
      {"alarm_out", R"({"alarmnum":1.5,"alarmval":"ALARM_ON"})", "alarmnum"},
      {"alarm_out", R"({"alarmnum":1,"alarmval":"alarm_on"})", "alarmval"},
      {"alarm_out", R"({"alarmnum":"4294967296","alarmval":"ALARM_ON"})", "alarmnum"},
      {"set_managment_server", R"({"ip":1,"port":2})", "ip"},
      {"post_plate_info",
       R"({"imagebuffer":"","plateinfos":[{"plateno":"a","platenobytes":"","platecolorname":"x",
           "xmin":0,"ymin":0,"xmax":0,"ymax":0,"confidence":1,"speed":{"value":1}}]})",
       "plateinfos[0].speed"},
      {"write_gpio", R"({"data":"not base64!"})", "data"},
      {"get_device_info", R"("text")", "EmptyMessage"},
      {"get_device_info", "", "EmptyMessage"},
      {"loginn", "{}", "unknown method 'loginn' (did you mean login?)"},
      // The check's own words, where the runtime's parser names its types.
      {"rotate_video", R"({"rotatione":7})",
       "rotatione: 7 is not a value of RotationMessage.RotationE; the values are ROTATION_O = 0"},
      {"rotate_video", R"({"rotatione":"ROTATION_0"})",
       "unknown value \"ROTATION_0\" of RotationMessage.RotationE (did you mean ROTATION_O?)"},
      {"set_managment_server", R"({"ip":5,"port":1})", "ip: expected a string, got the number 5"},
      {"set_managment_server", R"({"ip":"a","port":"x"})",
       "port: expected a whole number (int32), got the string \"x\""},
      {"set_managment_server", R"({"ip":"a","port":4294967296})",
       "port: 4294967296 is out of range for int32"},
      {"login", R"({"username":"a","pasword":"b"})", "unknown field pasword (did you mean password?)"},
      {"post_plate_info", R"({"imagebuffer":"","plateinfos":{}})", "plateinfos: expected a list"},
      {"post_plate_info", R"({"imagebuffer":"","plateinfos":[{"plateno":"a","speed":[]}]})",
       "plateinfos[0].speed: expected a JSON object (Speed), got a list"},
      {"upgrade", R"({"modelresource":"yes"})", "modelresource: expected true or false"},
      {"set_anchor_box", R"({"xmin":1e39,"ymin":0,"xmax":1,"ymax":1})",
       "xmin: 1e+39 is out of range for float"},
      {"get_device_info", "{\n  \"a\": }", "not valid JSON (line 2, column 8)"},
      {"get_device_info", "", "the request is empty"},
      // Once thrown past the parser's own error: the tool ended on it.
      {"set_anchor_box", R"({"xmin":1e400})", "a number is too large"},
      {"get_device_info", "6666660000000000000005e73287448", "a number is too large"},
  };
  // Fresh strings in each round keep one case's error from satisfying the next.
  for (const Case& c : cases) {
    std::string bytes, error;
    EXPECT_FALSE(JsonToRequestBytes(BuiltIn(), c.method, c.json, &bytes, &error)) << c.json;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.json << " -> " << error;
  }
}

// A password or a key given with the wrong type, or in text that is not
// JSON, is refused by field and expected type, never quoted.
TEST(JsonCodec, RefusalsNeverQuoteAPasswordOrAKey) {
  // The position of a syntax error may be told, but not the text found there. In the unquoted
  // password the digits fill columns 28 to 32, so the error is at the x in column 33.
  const struct {
    const char* method;
    const char* json;
    const char* expected;
  } cases[] = {
      {"login", R"({"username":"u","password":12345})",
       "password: expected a string, got a number"},
      {"login", R"({"username":"u","password":123.45e6})", "got a number"},
      {"login", R"({"username":"u","password":true})", "got a boolean"},
      {"put_3des_key", R"({"data":12345})", "data: expected bytes as a base64 string, got a number"},
      {"login", R"({"username":"u","password":12345x})", "not valid JSON (line 1, column 33): invalid literal; expected '}'"},
      {"login", R"({"username":"u","password":"12345)", "not valid JSON"},
  };
  for (const auto& c : cases) {
    std::string bytes, error;
    EXPECT_FALSE(JsonToRequestBytes(BuiltIn(), c.method, c.json, &bytes, &error)) << c.json;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.json << " -> " << error;
    // The shorter "123" also catches a value quoted in part or printed in another number format,
    // such as 123.45e6 written out. "true" covers the boolean case.
    for (const char* secret : {"12345", "123", "true"}) {
      EXPECT_EQ(error.find(secret), std::string::npos) << c.json << " -> " << error;
    }
  }
}

// What JSON printing gives back is accepted again: the check must not refuse
// the mapping's own forms (64-bit numbers as strings, NaN, base64 without
// padding, enumeration numbers).
TEST(JsonCodec, TheMappingsOwnFormsPassTheCheck) {
  // The forms include the lowest int64 as a string, base64 in the URL alphabet ("-_8="), a whole
  // number written as 2.0, and null for a field that may be left out.
  const char* const accepted[][2] = {
      {"set_managment_server", R"({"ip":"a","port":"80","timestamp":"-9223372036854775808"})"},
      {"set_anchor_box", R"({"xmin":"NaN","ymin":"-Infinity","xmax":"1.5","ymax":-0})"},
      {"write_gpio", R"({"data":"AP8"})"},
      {"write_gpio", R"({"data":"-_8="})"},
      {"rotate_video", R"({"rotatione":3})"},
      {"alarm_out", R"({"alarmnum":2.0,"alarmval":"ALARM_OFF"})"},
      {"set_device_network", R"({"netdev":"e","ip":"i","netmask":"m","gateway":null})"},
  };
  // Only acceptance is checked here, not the values that arrive in the message.
  for (const auto& c : accepted) {
    std::string bytes, error;
    EXPECT_TRUE(JsonToRequestBytes(BuiltIn(), c[0], c[1], &bytes, &error)) << c[1] << ": " << error;
  }
}

// A reply printed as rows: the device's own text cannot make a row or
// reach the terminal as a control.
TEST(ReplyText, TheDevicesTextIsShownEscaped) {
  // The device name tries to forge a second status row and to clear the screen, and the address
  // ends in a carriage return.
  hisi::DeviceInfoResponse reply;
  reply.set_status(hisi::SUCCESS);
  reply.set_devicename("gate\nstatus    FAILURE\x1b[2J");
  reply.set_ip("10.0.0.1\r");
  const Schema& schema = BuiltIn();
  // The message is created from the schema at run time, not from the generated class, so the bytes
  // are parsed into it again.
  std::unique_ptr<google::protobuf::Message> shown =
      schema.NewMessage(schema.FindMessage("DeviceInfoResponse"));
  // The partial calls skip the check for required fields, as only three fields are set.
  ASSERT_TRUE(shown->ParsePartialFromString(reply.SerializePartialAsString()));
  // Unset fields get no row. The values start two spaces after the longest name shown, devicename,
  // so status is padded to the same column.
  EXPECT_EQ(MessageToText(*shown),
            "status      SUCCESS\n"
            "devicename  gate\\nstatus    FAILURE\\x1b[2J\n"
            "ip          10.0.0.1\\r\n");
}

// A message with a field of each integer kind (the schema has int32 and
// int64 only) and an enumeration reaching both ends of int32.
class IntegerKinds {
 public:
  // Describes the file, the enumeration and the message in memory, then has the pool turn them
  // into descriptors.
  IntegerKinds() {
    namespace gpb = google::protobuf;
    // No syntax is set, so this is a proto2 file. That matters for the enumeration, whose first
    // value is not zero, which proto3 would refuse.
    gpb::FileDescriptorProto file;
    file.set_name("integer_kinds.proto");
    file.set_package("integer_kinds");
    gpb::EnumDescriptorProto* ends = file.add_enum_type();
    ends->set_name("Ends");
    const std::pair<const char*, int> values[] = {{"LOWEST", std::numeric_limits<int>::min()},
                                                  {"ZERO", 0},
                                                  {"HIGHEST", std::numeric_limits<int>::max()}};
    for (const auto& [name, number] : values) {
      gpb::EnumValueDescriptorProto* value = ends->add_value();
      value->set_name(name);
      value->set_number(number);
    }
    gpb::DescriptorProto* kinds = file.add_message_type();
    kinds->set_name("Kinds");
    const std::pair<const char*, gpb::FieldDescriptorProto::Type> fields[] = {
        {"i32", gpb::FieldDescriptorProto::TYPE_INT32},
        {"u32", gpb::FieldDescriptorProto::TYPE_UINT32},
        {"i64", gpb::FieldDescriptorProto::TYPE_INT64},
        {"u64", gpb::FieldDescriptorProto::TYPE_UINT64},
        {"s32", gpb::FieldDescriptorProto::TYPE_SINT32},
        {"f64", gpb::FieldDescriptorProto::TYPE_FIXED64},
        {"ends", gpb::FieldDescriptorProto::TYPE_ENUM}};
    for (const auto& [name, type] : fields) {
      gpb::FieldDescriptorProto* field = kinds->add_field();
      field->set_name(name);
      // The new field is already counted by field_size(), so the numbers run from 1 to 7 in table
      // order.
      field->set_number(kinds->field_size());
      field->set_label(gpb::FieldDescriptorProto::LABEL_OPTIONAL);
      field->set_type(type);
      // An enumeration field also needs the name of its type. The leading dot marks it as fully
      // qualified.
      if (type == gpb::FieldDescriptorProto::TYPE_ENUM)
        field->set_type_name(".integer_kinds.Ends");
    }
    // The descriptor belongs to the pool, so type_ is valid only as long as pool_ lives.
    type_ = pool_.BuildFile(file)->message_type(0);
  }

  // Whether `json` makes a Kinds message; *error says why not.
  bool Parse(const std::string& json, std::string* error) {
    // The prototype stays with the factory, while New() returns a message the caller owns. It is
    // destroyed on return, before the factory, as the library requires.
    std::unique_ptr<google::protobuf::Message> message(factory_.GetPrototype(type_)->New());
    return JsonToMessage(json, message.get(), error);
  }

 private:
  // The pool is declared before the factory so that it is destroyed after it: the factory's
  // message types refer to the pool's descriptors.
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_;
  const google::protobuf::Descriptor* type_ = nullptr;
};

// Each end of each kind is taken and one past it is refused by the check
// itself (the runtime's parser would refuse it too, in vaguer words), as a
// number and as the decimal string the mapping writes for 64-bit numbers.
TEST(JsonCodec, EachIntegerKindTakesItsEndsAndRefusesOnePast) {
  IntegerKinds kinds;
  const struct {
    const char* field;
    // The name the error uses for the range, not the wire type: sint32 is reported as int32 and
    // fixed64 as uint64.
    const char* kind;
    const char* below;  // min - 1
    const char* min;
    const char* max;
    const char* above;  // max + 1
  } cases[] = {
      {"i32", "int32", "-2147483649", "-2147483648", "2147483647", "2147483648"},
      {"s32", "int32", "-2147483649", "-2147483648", "2147483647", "2147483648"},
      {"u32", "uint32", "-1", "0", "4294967295", "4294967296"},
      {"i64", "int64", "-9223372036854775809", "-9223372036854775808", "9223372036854775807",
       "9223372036854775808"},
      {"u64", "uint64", "-1", "0", "18446744073709551615", "18446744073709551616"},
      {"f64", "uint64", "-1", "0", "18446744073709551615", "18446744073709551616"},
  };
  for (const auto& c : cases) {
    for (bool quoted : {false, true}) {
      // For i32 and 2147483648 this gives {"i32":2147483648}, or the same with the number in
      // quotes.
      auto json = [&](const char* number) {
        const std::string text = quoted ? std::string("\"") + number + "\"" : number;
        return std::string("{\"") + c.field + "\":" + text + "}";
      };
      std::string error;
      EXPECT_TRUE(kinds.Parse(json(c.min), &error)) << json(c.min) << ": " << error;
      EXPECT_TRUE(kinds.Parse(json(c.max), &error)) << json(c.max) << ": " << error;
      // The upper ends can be tested unquoted even for 64 bits: 2^63 fits an unsigned 64-bit
      // integer, and 2^64 is exact as a double.
      for (const char* past : {c.below, c.above}) {
        // As a JSON number, -2^63 - 1 becomes a double and rounds to -2^63:
        // only its string stands for it.
        if (!quoted && std::string(past) == "-9223372036854775809") continue;
        // The string is shared by the calls in this round, so an older message must not satisfy
        // the search below.
        error.clear();
        EXPECT_FALSE(kinds.Parse(json(past), &error)) << json(past);
        EXPECT_NE(error.find(std::string(" is out of range for ") + c.kind), std::string::npos)
            << json(past) << ": " << error;
      }
    }
  }
  // Both declared ends are taken, and one past either is refused. 1 lies well inside int32 but is
  // refused too, because the enumeration has no such value.
  const struct {
    const char* number;
    bool taken;
  } enum_cases[] = {{"-2147483649", false},
                    {"-2147483648", true},
                    {"2147483647", true},
                    {"2147483648", false},
                    {"4294967296", false},  // 0 once cut to 32 bits
                    {"1", false}};
  for (const auto& c : enum_cases) {
    const std::string json = std::string(R"({"ends":)") + c.number + "}";
    std::string error;
    EXPECT_EQ(kinds.Parse(json, &error), c.taken) << json << ": " << error;
    if (!c.taken) {
      // The error must show the number as it was written, not a value cut to 32 bits.
      EXPECT_NE(error.find(std::string(c.number) + " is not a value of Ends"),
                std::string::npos)
          << json << ": " << error;
    }
  }
}

TEST(JsonCodec, RepliesThatDoNotDecodeAreReported) {
  std::string json, error;
  // 0x0a announces field 1 with a length, and 0xff is a length byte whose top bit promises another
  // byte. None follows, so the message is cut short.
  EXPECT_FALSE(ReplyBytesToJson(BuiltIn(), "login", std::string("\x0a\xff", 2), &json, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tessadon::cli
