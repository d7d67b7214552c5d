// The schema-driven commands and the refusals that happen before anything
// is sent. The target is a closed port: a request that got as far as
// sending ends with UNAVAILABLE (64 + 14), one refused earlier with 2.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace tessadon_test {
namespace {

// Runs the command-line tool as a child process through RunCli and judges it by exit code,
// standard output and standard error. The first tests read the schema back with list, describe and
// template, and one of them feeds each printed template into call. The others give bad input and
// use the exit code to tell where it was stopped: 2 for a refused command line, request or file
// content, 1 for a local file that cannot be read, and 78 once the tool has tried to connect.
constexpr int kExitUnavailable = 64 + 14;
const char* const kClosedTarget = "127.0.0.1:1";

TEST(CliSchema, ListNamesAllMethodsWithTheirMessagesAndPaths) {
  ChildResult result = RunCli({"--json", "list"});
  ASSERT_EQ(result.exit_code, 0) << Describe(result);
  const nlohmann::json list = nlohmann::json::parse(result.out);
  // This has to be an ASSERT: the fixed indexes below go up to 26, and nlohmann's operator[] on a
  // const array does not check its range. The indexes also pin the order of the list, so a method
  // inserted in the middle shifts them.
  ASSERT_EQ(list.size(), 27u);
  EXPECT_EQ(list[9]["method"], "dis_connect");
  EXPECT_EQ(list[26]["path"], "/com.quorvel.tessadon.hisi.DeviceCommunication/post_plate_info");
  EXPECT_EQ(list[1]["request"], "UserMessage");
  EXPECT_EQ(list[1]["response"], "StatusResponse");

  result = RunCli({"list"});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("DeviceManagment/set_managment_server(ManagementServerRequest) "
                            "returns (StatusResponse)"),
            std::string::npos);
}

TEST(CliSchema, DescribeGivesNumbersLabelsTypesAndDefaults) {
  ChildResult result = RunCli({"describe", "NetworkMessage"});
  ASSERT_EQ(result.exit_code, 0) << Describe(result);
  EXPECT_NE(result.out.find("1  required  string  netdev  [default = \"eth0\"]"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("7  optional  string  bootp"), std::string::npos);

  result = RunCli({"--json", "describe", "BasicPlateInfo"});
  ASSERT_EQ(result.exit_code, 0);
  const nlohmann::json fields = nlohmann::json::parse(result.out)["fields"];
  EXPECT_EQ(fields[2]["name"], "platecolorname");
  EXPECT_EQ(fields[2]["default"], "unknown");
  EXPECT_EQ(fields[8]["type"], "Speed");
  // Compared with a number, so a default printed as the string "-1" would fail here.
  EXPECT_EQ(fields[9]["default"], -1);

  result = RunCli({"describe", "RotationE"});
  EXPECT_NE(result.out.find("ROTATION_O = 0"), std::string::npos);
  result = RunCli({"describe", "upgrade"});
  // The trailing space makes sure the type column ends after "bool" and is not the start of a
  // longer word.
  EXPECT_NE(result.out.find("5  required  bool "), std::string::npos)
      << result.out;
  EXPECT_EQ(RunCli({"describe", "NoSuchThing"}).exit_code, 2);
}

// The skeleton of every request is complete: call accepts it as it is.
TEST(CliSchema, EveryRequestTemplateIsAcceptedByCall) {
  const nlohmann::json list = nlohmann::json::parse(RunCli({"--json", "list"}).out);
  for (const auto& entry : list) {
    const std::string method = entry["method"];
    // The template is captured from standard output and passed unchanged as the third argument of
    // the next RunCli, where -d @- reads it from standard input.
    ChildResult skeleton = RunCli({"template", method});
    ASSERT_EQ(skeleton.exit_code, 0) << method;
    ChildResult sent = RunCli({"--target", kClosedTarget, "--timeout", "5", "call", method, "-d",
                               "@-"},
                              {}, skeleton.out);
    // UNAVAILABLE is the passing result: the request was accepted and only the connection failed.
    // A template lacking a required field would end with 2. EXPECT lets the loop go on, so one run
    // reports every method whose template is rejected.
    EXPECT_EQ(sent.exit_code, kExitUnavailable) << method << ": " << Describe(sent);
  }
}

TEST(CliSchema, InvalidJsonRequestsAreRefusedBeforeSendingNamingTheField) {
  struct Case {
    const char* method;
    const char* json;
    const char* named;  // must appear in the message
  };
  // The rows cover an unknown field, a missing required one, a value of the wrong type, an unknown
  // enum field name, and a gap inside a repeated message, which must be named with its index as
  // plateinfos[0]. Where the whole text is at fault (an array, a lone brace), no field can be
  // named, so the method name is expected instead.
  const Case cases[] = {
      {"login", R"({"username":"a","password":"b","pasword":"c"})", "pasword"},
      {"login", R"({"username":"a"})", "password"},
      {"set_managment_server", R"({"ip":"1.2.3.4","port":"eighty"})", "port"},
      {"rotate_video", R"({"rotatione":"ROTATION_0"})", "rotatione"},
      {"post_plate_info", R"({"imagebuffer":"","plateinfos":[{"plateno":"x"}]})",
       "plateinfos[0]"},
      {"upgrade", R"({"filename":"f","binarycontent":"","sha256":"","fileop":"NEW"})",
       "modelresource"},
      {"get_device_info", "[]", "get_device_info"},
      {"get_device_info", "{", "get_device_info"},
      {"no_such_method", "{}", "no_such_method"},
  };
  for (const Case& c : cases) {
    ChildResult result =
        RunCli({"--target", kClosedTarget, "call", c.method, "-d", c.json});
    EXPECT_EQ(result.exit_code, 2) << c.json << ": " << Describe(result);
    EXPECT_NE(result.err.find(c.named), std::string::npos) << c.json << ": " << result.err;
  }
}

TEST(CliSchema, UsageErrorsAndHelp) {
  // The empty row is a command line with no command at all. Other rows are well formed but carry
  // impossible values, such as 30 February or the non-hex digit in 0g.
  const std::vector<std::vector<std::string>> usage_errors = {
      {"--no-such-flag", "list"},
      {},
      {"rotate_video", "45"},
      {"switch_wdr", "maybe"},
      {"set_rtc_time", "2026-02-30T10:00:00Z"},
      {"set_rtc_time"},
      {"alarm_out", "--num", "1"},
      {"alarm_out", "--num", "1", "--on", "--off"},
      {"get_app_pref", "--type", "KRTA_NO_SUCH"},
      {"write_gpio", "--data-hex", "0g"},
      {"upgrade", "x", "--chunk-size", "0"},
      {"--timeout", "-1", "get_device_info"},
      {"call", "get_device_info", "-d", "@/nonexistent/request.json"},
  };
  for (const auto& args : usage_errors) {
    std::vector<std::string> full = {"--target", kClosedTarget};
    full.insert(full.end(), args.begin(), args.end());
    ChildResult result = RunCli(full);
    // Only the last row expects 1: its arguments are well formed, but args[3],
    // "@/nonexistent/request.json", names a file that cannot be read. The size test comes first
    // because shorter rows have no args[3]. In the row with --on and --off, args[3] is "--on", so
    // it expects 2.
    const int expected = args.size() > 3 && args[3].rfind("@/", 0) == 0 ? 1 : 2;
    EXPECT_EQ(result.exit_code, expected)
        << (args.empty() ? "(none)" : args[0]) << ": " << Describe(result);
    EXPECT_FALSE(result.err.empty());
  }
  ChildResult help = RunCli({"set_device_network", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--netmask"), std::string::npos);
  ChildResult version = RunCli({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.out.find("tessadon 1.0.0"), std::string::npos);
}

TEST(CliSchema, LocalInputIsCheckedBeforeSending) {
  TempDir dir;
  // The text starts with BM, the signature of a bitmap, so a check of the first two bytes alone
  // would let it through.
  WriteFile(dir.path() / "logo.bmp", "BM this is not a bitmap");
  ChildResult result = RunCli({"--target", kClosedTarget, "set_osd_logo",
                               (dir.path() / "logo.bmp").string(), "--position", "RIGHT_BOTTOM"});
  EXPECT_EQ(result.exit_code, 2) << Describe(result);
  EXPECT_NE(result.err.find("BMP"), std::string::npos);

  // Ten bytes are too few for a 3DES key, which takes 16 or 24.
  WriteFile(dir.path() / "short.key", "0123456789");
  result = RunCli({"--target", kClosedTarget, "put_3des_key", "--key-file",
                   (dir.path() / "short.key").string()});
  EXPECT_EQ(result.exit_code, 2) << Describe(result);
  EXPECT_EQ(result.err.find("0123456789"), std::string::npos) << "the key was shown";

  // A file that cannot be read gives 1, while the two files above were read and had their content
  // refused, which gives 2.
  result = RunCli({"--target", kClosedTarget, "set_app_pref", "--type", "KRTA_NTP_CONF",
                   "--file", (dir.path() / "missing").string()});
  EXPECT_EQ(result.exit_code, 1) << Describe(result);
  result = RunCli({"--target", kClosedTarget, "--tls", "--ca", "/nonexistent/ca.pem",
                   "get_device_info"});
  EXPECT_EQ(result.exit_code, 1) << Describe(result);
}

}  // namespace
}  // namespace tessadon_test
