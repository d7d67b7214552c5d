// What a user sees when a command line or a request is wrong: the tool's own
// words (no text of CLI11, Protocol Buffers or gRPC), the nearest valid
// words, errors as JSON with --json, and the habits of gRPC command-line
// tools (-d @, list SERVICE, HOST:PORT).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>

#include "cli_harness.h"

namespace tessadon_test {
namespace {

using nlohmann::json;

// Feeds the tool wrong or unusual command lines and requests, and checks the exit code and the
// exact shape of what it prints. Most tests are tables run through one loop, with RunOnClosed
// supplying a target where no server is expected. That makes the exit code telling: 2 means the
// tool refused the input itself, while 64 + 14 means the input was accepted and the connection
// failed. Lines and InternalTextIn then check that an error is one line and carries no library
// wording.
const char* const kClosedTarget = "127.0.0.1:1";

// Text of a library, not of the tool: its check names, its type names, its
// log lines.
std::string InternalTextIn(const std::string& text) {
  // The markers are case-sensitive substrings. The first one found is returned, so a failed
  // comparison with the empty string names what leaked.
  for (const char* marker :
       {"CLI11", "Check ", "INI", "libprotobuf", "transcoder", "TYPE_", "type.googleapis.com",
        "json.exception", "FLOAT", "UINT", "TEXT:", "Run with --help", "not in {", "FAILED",
        "not in range"}) {
    if (text.find(marker) != std::string::npos) return marker;
  }
  // gRPC's own log format: "E1221 04:23:51.973584168   18951 file.cc:1501] ...".
  static const std::regex kGrpcLogLine(R"((^|\n)[DIWE]\d{4} \d\d:\d\d:\d\d)");
  if (std::regex_search(text, kGrpcLogLine)) return "a gRPC log line";
  return {};
}

// A final newline adds no empty entry: "a\n" gives one line and an empty text gives none. A size
// of 1 therefore means that something was printed and that it was a single line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Takes the arguments by value because it puts the common options in front of them. The optional
// last argument becomes the child's standard input.
ChildResult RunOnClosed(std::vector<std::string> args, std::string stdin_data = {}) {
  // The options come first, so a case that has its own --target gives the option twice, which one
  // case below uses on purpose.
  args.insert(args.begin(), {"--target", kClosedTarget, "--timeout", "5"});
  return RunCli(args, {}, stdin_data);
}

TEST(CliWords, BadFlagsAndBadJsonAreRefusedInTheToolsOwnWords) {
  // Files such as fw.bin and logo.bmp are not created by this test. A file that cannot be read
  // would be a local error with exit 1, so the expected 2 also shows that the words are judged
  // before a file is opened.
  const std::vector<std::vector<std::string>> command_lines = {
      {"--timeout", "0", "get_device_info"},
      {"--timeout", "abc", "list"},
      {"get_device_info", "--timeout"},
      {"--max-msg-size", "5XB", "list"},
      {"--max-msg-size", "0", "list"},
      {"--log-level", "loud", "list"},
      {"get_app_pref", "--type", "NOPE"},
      {"get_device_attr", "--type", "x"},
      {"set_osd_logo", "logo.bmp", "--position", "MIDDLE"},
      {"rotate_video", "45"},
      {"rotate_video"},
      {"switch_wdr", "maybe"},
      {"alarm_out", "--num", "x", "--on"},
      {"alarm_out", "--num", "1"},
      {"alarm_out", "--num", "1", "--on", "--off"},
      {"write_gpio"},
      {"write_gpio", "--data-hex", "00", "--data-file", "x"},
      {"set_device_network", "--netmsk", "1"},
      {"set_managment_server", "--ip", "1.2.3.4", "--port", "70000"},
      {"set_managment_server", "--ip", "1.2.3.4", "--port", "x"},
      {"set_managment_server", "--ip", "1.2.3.4", "--port", "1", "--timestamp", "soon"},
      {"set_anchor_box", "--xmin", "nan", "--ymin", "0", "--xmax", "1", "--ymax", "1"},
      {"upgrade", "fw.bin", "--chunk-size", "abc"},
      {"upgrade", "fw.bin", "--chunk-size", "0"},
      {"upgrade", "fw.bin", "--chunk-size", "1TiB"},
      {"post_plate_info", "--image", "x", "--confidence", "high"},
      {"set_rtc_time", "--now", "2026-01-01T00:00:00Z"},
      {"--insecure", "--ca", "ca.pem", "list"},
      {"-H", "x trace: 1", "list"},
      {"-H", "no-value", "list"},
      {"-H", "grpc-timeout: 1S", "list"},
      {"-H", "x-token: caf\xc3\xa9", "list"},
      {"-H", "x-blob-bin: not base64!", "list"},
      {"--tls", "--cert", "client.pem", "list"},
      {"list", "DeviceManagment", "extra"},
      {"--bogus"},
      {"get_device_info", "extra"},
      {"call"},
      {"template"},
      {"--target", "127.0.0.1:2", "list"},  // a second --target
      {"--targets", "-", "--parallel", "abc", "list"},
      {"--targets", "-", "--max-failures", "0", "upgrade", "fw.bin"},
  };
  // The method and its JSON are kept apart from the command lines above, because each pair is run
  // as call METHOD -d JSON.
  struct JsonCase {
    const char* method;
    const char* json;
  };
  // Several values sit just past a limit: 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds, 1e20 exceeds 64 bits even unsigned, and 1e39 is beyond the largest
  // float, about 3.4e38. The last request is an ordinary literal, not a raw one, because its \xff
  // must become a real byte that is not valid UTF-8.
  const JsonCase requests[] = {
      {"rotate_video", R"({"rotatione":7})"},
      {"rotate_video", R"({"rotatione":"X"})"},
      {"rotate_video", R"({"rotatione":{}})"},
      {"rotate_video", R"({"rotatione":[1]})"},
      {"rotate_video", R"({"rotatione":null})"},
      {"set_managment_server", R"({"ip":5,"port":1})"},
      {"set_managment_server", R"({"ip":"a","port":"x"})"},
      {"set_managment_server", R"({"ip":"a","port":1e20})"},
      {"set_managment_server", R"({"ip":"a","port":1,"timestamp":"9223372036854775808"})"},
      {"post_plate_info", R"({"imagebuffer":"","plateinfos":{}})"},
      {"post_plate_info", R"({"imagebuffer":"","plateinfos":[1]})"},
      {"post_plate_info", R"({"imagebuffer":"","plateinfos":[null]})"},
      {"upgrade", R"({"modelresource":"yes"})"},
      {"alarm_out", R"({"alarmnum":1e20,"alarmval":"ALARM_ON"})"},
      {"alarm_out", R"({"alarmnum":true,"alarmval":"ALARM_ON"})"},
      {"set_anchor_box", R"({"xmin":1e39,"ymin":0,"xmax":1,"ymax":1})"},
      {"set_anchor_box", R"({"xmin":"wide","ymin":0,"xmax":1,"ymax":1})"},
      {"write_gpio", R"({"data":"@@"})"},
      {"get_device_info", R"({"@type":"x"})"},
      {"get_device_info", R"({"a":1,})"},
      {"get_device_info", "nul"},
      {"get_device_info", ""},
      {"get_device_info", "[]"},
      {"get_device_info", "{} {}"},
      {"login", "{\"username\":\"\xff\",\"password\":\"p\"}"},
  };
  // A failed ASSERT returns from this lambda alone, so the remaining cases still run. It guards
  // lines[0], which would be out of range if nothing had been printed.
  auto check = [](const std::string& what, const ChildResult& result) {
    EXPECT_EQ(result.exit_code, 2) << what << ": " << Describe(result);
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << what << ": " << result.err;
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(lines[0].rfind("tessadon: ", 0), 0u) << what << ": " << result.err;
    EXPECT_EQ(InternalTextIn(result.err), "") << what << ": " << result.err;
    EXPECT_EQ(result.out, "") << what;
  };
  for (const auto& args : command_lines) {
    // The label uses at most the first two words, as some cases have just one.
    check(args[0] + " " + (args.size() > 1 ? args[1] : ""), RunOnClosed(args));
  }
  for (const JsonCase& c : requests) {
    check(std::string(c.method) + " " + c.json, RunOnClosed({"call", c.method, "-d", c.json}));
  }
}

TEST(CliWords, MistypedNamesGetSuggestionsAndAmbiguousOnesTheCandidates) {
  // The arguments are a full command line, and each fragment is searched for separately, so the
  // order and the words between them are free to change.
  struct Case {
    std::vector<std::string> args;
    std::vector<const char*> said;  // all of these appear in the message
  };
  // The names cover commands, methods, messages, enums, services, options and enum values. Mode
  // differs from the rest: it fits two enums, so the message must list both candidates instead of
  // choosing one.
  const Case cases[] = {
      {{"set_management_server", "--ip", "1.2.3.4", "--port", "1"},
       {"'set_management_server'", "did you mean set_managment_server?"}},
      {{"get_device_infos"}, {"'get_device_infos'", "did you mean get_device_info?"}},
      {{"--json", "get_devce_info"}, {"did you mean get_device_info?"}},
      {{"call", "get_device_infos"}, {"'get_device_infos'", "did you mean get_device_info?"}},
      {{"call", "DeviceManagment/set_management_server"}, {"did you mean set_managment_server?"}},
      {{"describe", "NetworkMesage"}, {"'NetworkMesage'", "did you mean NetworkMessage?"}},
      {{"describe", "RotationEE"}, {"RotationMessage.RotationE"}},
      {{"template", "set_anchorbox"}, {"did you mean set_anchor_box?"}},
      {{"describe", "Mode"}, {"ambiguous", "RecogMode.Mode", "RecogPref.Mode"}},
      {{"list", "DeviceManagement"}, {"did you mean DeviceManagment?"}},
      {{"set_device_network", "--netmsk", "255.0.0.0"}, {"--netmsk", "did you mean --netmask?"}},
      {{"get_app_pref", "--type", "KRTA_NTP_CONFIG"}, {"did you mean KRTA_NTP_CONF?"}},
      {{"--jsn", "list"}, {"--jsn", "did you mean --json?"}},
  };
  for (const Case& c : cases) {
    ChildResult result = RunOnClosed(c.args);
    // A close match is suggested but not run; running it would end in 64 + 14 on the closed
    // target.
    EXPECT_EQ(result.exit_code, 2) << c.args[0] << ": " << Describe(result);
    for (const char* part : c.said) {
      EXPECT_NE(result.err.find(part), std::string::npos) << c.args[0] << ": " << result.err;
    }
  }
  // A name that is only ambiguous as a short name is found by its full one.
  ChildResult full = RunCli({"describe", "RecogPref.Mode"});
  // No target is passed, since describe answers from the schema without a device.
  EXPECT_EQ(full.exit_code, 0) << Describe(full);
  EXPECT_NE(full.out.find("FINE = 1"), std::string::npos) << full.out;
}

// What an error or a listing says: the command line that reaches the help
// of a nested command, the mistyped option before the missing one, examples
// the option takes, counts in the right number, the schema's comments.
TEST(CliWords, MessagesNameWhatTheUserTypes) {
  // not_said holds text that must be absent, for cases where a second, less helpful message would
  // also have been true.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<const char*> said;
    std::vector<const char*> not_said;
  };
  // In the first case --retain-dayz is unknown and --retain-days is therefore missing as well; the
  // typing error must be reported, not the missing option. The 1TiB case must state the 32.0 MiB
  // limit and give an example below it, so the 64MiB that suits --max-msg-size may not appear
  // there.
  const Case cases[] = {
      {{"reports", "prune", "--retain-dayz", "3"},
       2,
       {"did you mean --retain-days?", "see 'tessadon reports prune --help'"},
       {"is required"}},
      {{"reports", "export", "--bogus"}, 2, {"see 'tessadon reports export --help'"}, {}},
      {{"reports", "stats", "extra"}, 2, {"see 'tessadon reports stats --help'"}, {}},
      {{"reports", "--store", "plates/reports.db"}, 2, {"sqlite:PATH", "'plates/reports.db'"}, {}},
      {{"reports", "prune", "--retain-days", "3", "--store", "sqlite:"}, 2, {"sqlite:PATH"}, {}},
      {{"upgrade", "fw.bin", "--chunk-size", "1TiB"}, 2, {"32.0 MiB", "512KiB"}, {"64MiB"}},
      {{"--max-msg-size", "0", "list"}, 2, {"64MiB"}, {}},
  };
  for (const Case& c : cases) {
    const ChildResult result = RunOnClosed(c.args);
    // The label is args[1], so a new case needs at least two arguments.
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args[1] << ": " << Describe(result);
    for (const char* part : c.said) {
      EXPECT_NE(result.err.find(part), std::string::npos) << c.args[1] << ": " << result.err;
    }
    for (const char* part : c.not_said) {
      EXPECT_EQ(result.err.find(part), std::string::npos) << c.args[1] << ": " << result.err;
    }
  }
  // The help those errors point to is the nested command's own.
  const ChildResult help = RunCli({"reports", "prune", "--help"});
  EXPECT_EQ(help.exit_code, 0) << Describe(help);
  // The usage line holds the full command path, which tells this help from that of the parent
  // command.
  EXPECT_NE(help.out.find("Usage: tessadon reports prune"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--retain-days"), std::string::npos) << help.out;

  const ChildResult schema = RunCli({"describe"});
  // The newline in the expected text ties the count to the end of its line. One method must read
  // "method" and 26 must read "methods".
  EXPECT_NE(schema.out.find("DeviceCommunication  (1 method)\n"), std::string::npos)
      << schema.out;
  EXPECT_NE(schema.out.find("DeviceManagment  (26 methods)\n"), std::string::npos) << schema.out;
  // The built-in schema carries its comments, and describe shows them.
  const ChildResult rotation = RunCli({"describe", "RotationMessage"});
  // Position 0 requires the comment to open the output and the message line to follow it directly.
  EXPECT_EQ(rotation.out.rfind("// Rotation of the video image. Value 0 ends in the letter O.\n"
                               "message RotationMessage",
                               0),
            0u)
      << rotation.out;
  // The JSON form carries the same kind of comment as a field of its own, without the slashes.
  const json method = json::parse(RunCli({"--json", "describe", "post_plate_info"}).out);
  EXPECT_EQ(method["comment"], "Delivers recognised plates with their image.") << method;
}

// --json makes every error one JSON line on stderr; the exit code stays.
TEST(CliWords, JsonErrorsAreOneJsonLineOnStderr) {
  // The exit code and the code inside the JSON are separate fields because they differ for gRPC
  // failures: UNAVAILABLE exits with 78 but is reported as 14. For the tool's own errors the two
  // are equal.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    int code;
    const char* name;
  };
  // In the last case --json follows a mistyped command, so the option must take effect even though
  // parsing the line fails.
  const Case cases[] = {
      {{"--json", "get_device_info"}, 64 + 14, 14, "UNAVAILABLE"},
      {{"--json", "rotate_video", "45"}, 2, 2, "USAGE_ERROR"},
      {{"--json", "call", "rotate_video", "-d", "{\"rotatione\":7}"}, 2, 2, "USAGE_ERROR"},
      {{"--json", "upgrade", "/nonexistent/fw.bin"}, 1, 1, "LOCAL_ERROR"},
      {{"get_device_infos", "--json"}, 2, 2, "USAGE_ERROR"},
  };
  for (const Case& c : cases) {
    ChildResult result = RunOnClosed(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args[1] << ": " << Describe(result);
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << c.args[1] << ": " << result.err;
    // Parsing without exceptions lets bad output fail the assertion below, with the line shown.
    // The lookups by key need that assertion, since indexing a non-object by name throws.
    const json error = json::parse(lines[0], nullptr, false);
    ASSERT_TRUE(error.is_object()) << lines[0];
    EXPECT_EQ(error["code"], c.code) << lines[0];
    EXPECT_EQ(error["name"], c.name) << lines[0];
    EXPECT_FALSE(error["message"].get<std::string>().empty()) << lines[0];
    EXPECT_EQ(result.out, "");
  }
}

// An error quoting text from a file or a device is one line on a terminal,
// its controls escaped; the JSON error keeps the text exact.
TEST(CliWords, ErrorsQuoteOutsideTextEscapedAndJsonErrorsExactly) {
  // The name holds an escape sequence that clears a terminal, a bell (0x07), a delete (0x7f) and a
  // lone 0x9b, which is a control in 8-bit terminals and not valid UTF-8 on its own.
  const std::string name = "gate\x1b[2J\a\x7f\x9b";
  // Each line of a target list is an address, a space and a name. The address is well formed, so
  // the name is what gets refused.
  const std::string targets = "127.0.0.1:1 " + name + "\n";
  // Uses RunCli directly because the targets come from standard input through "-", and RunOnClosed
  // would add a --target.
  const ChildResult text = RunCli({"--targets", "-", "get_device_info"}, {}, targets);
  EXPECT_EQ(text.exit_code, 2) << Describe(text);
  EXPECT_EQ(Lines(text.err).size(), 1u) << text.err;
  // The doubled backslashes stand for single ones in the output: the tool must print the
  // characters \x1b and not the byte itself.
  EXPECT_NE(text.err.find("the name 'gate\\x1b[2J\\x07\\x7f\\x9b' is not"),
            std::string::npos)
      << text.err;
  const ChildResult json_error = RunCli({"--json", "--targets", "-", "get_device_info"}, {},
                                        targets);
  EXPECT_EQ(json_error.exit_code, 2) << Describe(json_error);
  // Parsing undoes JSON's own escapes, so the comparison below sees the original control bytes
  // again.
  const json error = json::parse(json_error.err, nullptr, false);
  ASSERT_TRUE(error.is_object()) << json_error.err;
  // The stray byte is not UTF-8: JSON carries it as U+FFFD.
  EXPECT_NE(error["message"].get<std::string>().find("gate\x1b[2J\a\x7f\xef\xbf\xbd"),
            std::string::npos)
      << json_error.err;

  // No secret is quoted, in either form.
  const std::string request = R"({"username":"u","password":12345})";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"call", "login", "-d", request},
        std::vector<std::string>{"--json", "call", "login", "-d", request}}) {
    const ChildResult login = RunOnClosed(args);
    EXPECT_EQ(login.exit_code, 2) << Describe(login);
    EXPECT_NE(login.err.find("password: expected a string, got a number"), std::string::npos)
        << login.err;
    // Searches the whole of stderr, so the value may not appear in a quoted request or command
    // line either.
    EXPECT_EQ(login.err.find("12345"), std::string::npos) << login.err;
  }
}

TEST(CliWords, GrpcToolHabitsWork) {
  // -d @ reads the request from standard input, as -d @- does.
  ChildResult from_stdin =
      RunOnClosed({"call", "rotate_video", "-d", "@"}, R"({"rotatione":"ROTATION_90"})");
  // The JSON was read and accepted, and only then did the connection fail. An unread or empty
  // request would have ended with 2.
  EXPECT_EQ(from_stdin.exit_code, 64 + 14) << Describe(from_stdin);

  // list SERVICE lists that service's methods.
  ChildResult management = RunCli({"list", "DeviceManagment"});
  ASSERT_EQ(management.exit_code, 0) << Describe(management);
  // One line for each method, so the length of the listing is the method count that describe
  // prints for this service.
  EXPECT_EQ(Lines(management.out).size(), 26u);
  EXPECT_EQ(management.out.find("post_plate_info"), std::string::npos);
  // The fully qualified service name works as well as the short one used above.
  ChildResult communication = RunCli({"--json", "list", "com.quorvel.tessadon.hisi.DeviceCommunication"});
  ASSERT_EQ(communication.exit_code, 0) << Describe(communication);
  const json methods = json::parse(communication.out);
  ASSERT_EQ(methods.size(), 1u);
  EXPECT_EQ(methods[0]["method"], "post_plate_info");

  // A target without a port is a usage error, not a call to port 0.
  for (const char* target : {"127.0.0.1", "::1", "[::1]", "127.0.0.1:", ":50051", "host:http"}) {
    // The targets fail in different ways: no port, an IPv6 address whose last group could pass for
    // a port, an empty port, an empty host, and a service name in place of a number.
    ChildResult result = RunCli({"--target", target, "get_device_info"});
    EXPECT_EQ(result.exit_code, 2) << target << ": " << Describe(result);
    // The message must show the expected form, so the user learns that the port is the missing
    // part.
    EXPECT_NE(result.err.find(":PORT"), std::string::npos) << target << ": " << result.err;
    EXPECT_EQ(result.err.find("UNAVAILABLE"), std::string::npos) << result.err;
  }
}

// --json output of the schema commands is one line, its values typed.
TEST(CliWords, JsonSchemaOutputIsOneLineWithTypedDefaults) {
  // Covers the shapes these commands can print: a listing, the whole schema, a message, a method,
  // an enum, a service and a request template.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--json", "list"},
           {"--json", "describe"},
           {"--json", "describe", "NetworkMessage"},
           {"--json", "describe", "login"},
           {"--json", "describe", "RotationE"},
           {"--json", "describe", "DeviceManagment"},
           {"--json", "template", "PlateInfoRequest"}}) {
    ChildResult result = RunCli(args);
    ASSERT_EQ(result.exit_code, 0) << args.back() << ": " << Describe(result);
    EXPECT_EQ(Lines(result.out).size(), 1u) << args.back();
    // is_structured accepts an object or an array, as the outputs differ in kind, and rejects a
    // bare value or a failed parse.
    EXPECT_TRUE(json::parse(result.out, nullptr, false).is_structured()) << args.back();
  }
  const json network = json::parse(RunCli({"--json", "describe", "NetworkMessage"}).out);
  // Fields are looked up by position, so inserting one ahead of it in the schema would move this
  // check to another field.
  EXPECT_EQ(network["fields"][0]["default"], "eth0");
  const json plate = json::parse(RunCli({"--json", "describe", "BasicPlateInfo"}).out);
  // Compared with a number: the string "-1" would not be equal, which is what typed defaults means
  // here.
  EXPECT_EQ(plate["fields"][9]["default"], -1);
  const json status = json::parse(RunCli({"--json", "describe", "StatusResponse"}).out);
  // An enum default is given by the name of its value, not by its number.
  EXPECT_EQ(status["fields"][0]["default"], "FAILURE");
}

}  // namespace
}  // namespace tessadon_test
