// The targets file and the credentials file of fleet runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "cli/core/exit_codes.h"
#include "cli/core/output.h"
#include "cli/fleet/fleet_runner.h"
#include "cli/fleet/fleet_targets.h"
#include "cli/core/output.h"
#include "cli/schema/schema.h"

namespace tessadon::cli {
namespace {

// Tests how a fleet run gets its targets and passwords, runs an action on each target and reports
// the results. Text goes through ReadFleetTargets or ReadFleetCredentials, TargetOptions merges
// one target and its credentials into a GlobalOptions, and RunOnTargets passes the action a
// CommandRun per target and returns the FleetResults in target order. PrintFleetSummary is tested
// on results made by hand. Read parses a string under the source name "targets", so that word
// opens the messages the tests look for. The credentials tests write a real file instead, because
// its mode is part of what is checked.
bool Read(const std::string& text, std::vector<FleetTarget>* targets, std::string* error) {
  std::istringstream in(text);
  return ReadFleetTargets(in, "targets", targets, error);
}

TEST(FleetTargetsTest, LinesGiveAddressesNamesAndSettings) {
  std::vector<FleetTarget> targets;
  std::string error;
  ASSERT_TRUE(Read("# gates of site A\n"
                   "10.0.0.17:50051 gate-17 credentials=site-a\n"
                   "\n"
                   "  [fd00::9]:50051 tls=yes ca=/ca.pem cert=/c.pem key=/k.pem server-name=cam\r\n"
                   "10.0.0.18:50051 tls=no\n",
                   &targets, &error))
      << error;
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].address, "10.0.0.17:50051");
  EXPECT_EQ(targets[0].name, "gate-17");
  EXPECT_EQ(targets[0].credentials, "site-a");
  EXPECT_EQ(targets[0].line, 2u);
  // tls has three states. A line without the setting leaves it empty, which stays distinct from
  // the explicit tls=no of the third target.
  EXPECT_FALSE(targets[0].tls.has_value());
  // Without a name, the address made fit for a file name.
  EXPECT_EQ(targets[1].name, "_fd00__9__50051");
  EXPECT_EQ(targets[1].tls, true);
  EXPECT_EQ(targets[2].tls, false);

  // Each setting lands in its own option.
  const GlobalOptions options = TargetOptions(GlobalOptions(), targets[1], {});
  // The address keeps its brackets and colons, while target_name carries the file name form: '['
  // becomes '_', '::' becomes '__' and ']:' becomes '__'.
  EXPECT_EQ(options.target, "[fd00::9]:50051");
  EXPECT_TRUE(options.tls);
  EXPECT_EQ(options.ca_file, "/ca.pem");
  EXPECT_EQ(options.cert_file, "/c.pem");
  EXPECT_EQ(options.key_file, "/k.pem");
  // This was the last setting on a line ending in CRLF, so the exact match also shows that the
  // carriage return is not kept in the value.
  EXPECT_EQ(options.server_name, "cam");
  EXPECT_EQ(options.target_name, "_fd00__9__50051");
}

TEST(FleetTargetsTest, BadLinesAreRefusedWithTheirNumber) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"127.0.0.1\n", "targets line 1: "},
      {"127.0.0.1:1 a\n127.0.0.1:2 a\n", "line 2: the name 'a' is taken"},
      {"127.0.0.1:1 ../etc\n", "the name '../etc' is not"},
      {"127.0.0.1:1 a b\n", "'b' is neither the name"},
      {"127.0.0.1:1 tls=maybe\n", "tls= takes yes or no"},
      {"127.0.0.1:1 colour=red\n", "unknown setting 'colour'"},
      {"127.0.0.1:1 ca=\n", "'ca' needs a value"},
      {"# nothing\n\n", "names no target"},
  };
  for (const auto& c : cases) {
    std::vector<FleetTarget> targets;
    std::string error;
    EXPECT_FALSE(Read(c.text, &targets, &error)) << c.text;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.text << " gave: " << error;
  }
  std::vector<FleetTarget> targets;
  std::string error;
  // The prefix is 12 bytes, so this line has 5012 and passes the 4096 limit although it does end
  // in a newline.
  EXPECT_FALSE(Read("127.0.0.1:1 " + std::string(5000, 'x') + "\n", &targets, &error));
  EXPECT_NE(error.find("longer than 4096 bytes"), std::string::npos) << error;
}

// `lines`, then bytes without an end of line as /dev/zero gives them,
// counting how many of those were taken.
class EndlessZeros : public std::streambuf {
 public:
  // The get area first covers the stored lines, so underflow runs only once they are used up and
  // taken_ counts zeros alone. With empty lines the area is empty and the first read goes straight
  // to underflow.
  explicit EndlessZeros(std::string lines) : lines_(std::move(lines)) {
    setg(lines_.data(), lines_.data(), lines_.data() + lines_.size());
  }
  std::size_t taken() const { return taken_; }

 protected:
  // Hands out the same zeroed block again on each call. The returned 0 is the block's first
  // character, which differs from eof.
  int_type underflow() override {
    if (taken_ >= kMost) return traits_type::eof();
    setg(zeros_, zeros_, zeros_ + sizeof zeros_);
    // A block counts in full when it is handed out, even if the reader then uses a single byte of
    // it.
    taken_ += sizeof zeros_;
    return 0;
  }

 private:
  // 256 MiB, after which the stream ends. A reader that collects the whole line first therefore
  // fails the test instead of running forever.
  static constexpr std::size_t kMost = 256 << 20;
  std::string lines_;
  char zeros_[4096] = {};
  std::size_t taken_ = 0;
};

TEST(FleetTargetsTest, ALineWithoutEndIsRefusedOnceItPassesTheLimit) {
  for (const auto& [lines, number] : {std::pair<std::string, int>{"", 1},
                                      std::pair<std::string, int>{"127.0.0.1:1 a\n# b\n", 3}}) {
    EndlessZeros zeros(lines);
    std::istream in(&zeros);
    std::vector<FleetTarget> targets;
    std::string error;
    EXPECT_FALSE(ReadFleetTargets(in, "/dev/zero", &targets, &error));
    EXPECT_EQ(error, "/dev/zero line " + std::to_string(number) + ": longer than 4096 bytes");
    // The first block brings exactly 4096 bytes, and seeing one byte more takes a second block,
    // hence the bound of 8192.
    EXPECT_LE(zeros.taken(), 2 * 4096u) << "the whole line was read first";
  }
}

// Addresses, names and what the targets said reach the terminal escaped,
// each column cut to its width: no row loses one, no text makes a row.
TEST(FleetSummaryTest, HostileTextNeitherMovesTheTerminalNorCutsAColumnOff) {
  // Each row attacks the table differently: escape sequences in an address, an address of 710
  // characters, and control bytes in what a successful target printed.
  std::vector<FleetTarget> targets(3);
  targets[0].address = "unix:/run/\x1b[2J\x1b[31mcam\a";
  targets[0].name = "cam-0";
  targets[1].address = "unix:/run/" + std::string(700, 'x');
  targets[1].name = "cam-1";
  targets[2].address = "127.0.0.1:3";
  targets[2].name = "cam-2";
  std::vector<FleetResult> results(3);
  results[0].outcome = FleetOutcome::kFailed;
  results[0].exit_code = 78;
  results[0].errors = "tessadon: cannot reach " + targets[0].address + "\n";
  results[1].outcome = FleetOutcome::kFailed;
  results[1].exit_code = 78;
  results[1].errors = "tessadon: cannot reach " + targets[1].address + "\n";
  results[2].outcome = FleetOutcome::kOk;
  // A carriage return, a cursor-up sequence and the byte 0x9b, which is the one-byte form of ESC [
  // on 8-bit terminals. Printed raw, they could overwrite the row above.
  results[2].output = "devicename  gate\r\x1b[1A\x9b forged\n";
  const std::unique_ptr<const Schema> schema = Schema::BuiltIn();
  GlobalOptions options;
  BufferedOutput out(/*json=*/false);
  PrintFleetSummary(CommandRun{options, *schema, out}, targets, results);
  const std::string text = out.out_text();
  // The loop variable must be unsigned: as a signed char, a byte from 0x80 up would be negative
  // and fail the comparison with 0x20.
  for (unsigned char c : text) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << static_cast<int>(c) << " in\n" << text;
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A header, three rows and the total. A newline let through from any text would make a sixth
  // line.
  ASSERT_EQ(lines.size(), 5u) << text;
  const std::size_t outcome = lines[0].find("OUTCOME");
  ASSERT_NE(outcome, std::string::npos) << text;
  // The header gives the offset at which each row must show its outcome, so a cell wider than its
  // column fails here. "ok" is padded to the six characters of "failed".
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(lines[i].compare(outcome, 6, i == 3 ? "ok    " : "failed"), 0) << lines[i];
    EXPECT_LT(lines[i].size(), 250u) << lines[i];
  }
  EXPECT_NE(lines[1].find("unix:/run/\\x1b[2J\\x1b[31mcam\\x07"), std::string::npos) << text;
  EXPECT_NE(lines[2].find("unix:/run/xxx"), std::string::npos) << text;
  // The cut address ends in three dots, and two spaces still separate it from the next column.
  EXPECT_NE(lines[2].find("x...  failed"), std::string::npos) << text;
  // The two spaces after devicename in the output are expected as one, and each control byte as
  // visible escape text.
  EXPECT_NE(lines[3].find("devicename gate\\r\\x1b[1A\\x9b forged"), std::string::npos) << text;
  EXPECT_EQ(lines[4], "3 targets: 1 ok, 2 failed, 0 not run");
}

// Gives each test a directory of its own for a credentials file. The process id in the name keeps
// test processes that run at once apart, and TearDown removes the directory with its contents.
class FleetCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("fleet-credentials-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaces the credentials file and returns its path. The temporary stream closes at the end of
  // its statement, so the text is on file before the mode is set, and chmod gives exactly `mode`
  // whatever the umask is.
  std::string Write(const std::string& text, mode_t mode) {
    const std::string path = (dir_ / "credentials").string();
    std::filesystem::remove(path);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(FleetCredentialsTest, EntriesGiveUserAndPasswordToTheTargetsThatNameThem) {
  FleetCredentials credentials;
  std::string error;
  ASSERT_TRUE(ReadFleetCredentials(
      Write("# site A\nsite-a admin pass word with spaces\ndefault op other\n", 0600),
      &credentials, &error))
      << error;
  // The comment line adds no entry. Only the first two words of an entry are split off, so the
  // password keeps its spaces.
  ASSERT_EQ(credentials.size(), 2u);
  FleetTarget named;
  named.address = "127.0.0.1:1";
  named.credentials = "site-a";
  GlobalOptions options = TargetOptions(GlobalOptions(), named, credentials);
  EXPECT_EQ(options.user, "admin");
  ASSERT_NE(options.password, nullptr);
  EXPECT_EQ(*options.password, "pass word with spaces");
  // A target that names no credentials gets the entry called default.
  FleetTarget unnamed;
  unnamed.address = "127.0.0.1:2";
  options = TargetOptions(GlobalOptions(), unnamed, credentials);
  EXPECT_EQ(options.user, "op");
  EXPECT_EQ(*options.password, "other");
}

TEST_F(FleetCredentialsTest, AFileOthersMayReadOrABadLineIsRefused) {
  // Mode 0620 gives the group write access without read, so being changeable by others is enough
  // for a refusal. The last two cases have a fitting mode and fail on their content.
  const struct {
    const char* text;
    mode_t mode;
    const char* expected;
  } cases[] = {
      {"a admin secret\n", 0644, "may be read or changed by others (mode 0644)"},
      {"a admin secret\n", 0620, "(mode 0620)"},
      {"a admin\n", 0600, "line 1: expected REF USER PASSWORD"},
      {"a admin x\na admin y\n", 0600, "line 2: 'a' is given twice"},
  };
  for (const auto& c : cases) {
    FleetCredentials credentials;
    std::string error;
    EXPECT_FALSE(ReadFleetCredentials(Write(c.text, c.mode), &credentials, &error)) << c.text;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    // The refusal never shows the password.
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
}

// A password lives as long as a target still to start or running needs it.
TEST_F(FleetCredentialsTest, EachPasswordIsWipedOnceNoLaterTargetUsesIt) {
  FleetCredentials credentials;
  std::string error;
  ASSERT_TRUE(ReadFleetCredentials(Write("a admin first\nb admin second\ndefault op third\n", 0600),
                                   &credentials, &error))
      << error;
  std::vector<FleetTarget> targets;
  ASSERT_TRUE(Read("127.0.0.1:1 t0 credentials=a\n127.0.0.1:2 t1 credentials=b\n"
                   "127.0.0.1:3 t2 credentials=a\n127.0.0.1:4 t3\n",
                   &targets, &error))
      << error;
  // Weak pointers watch the passwords without keeping them alive. They must be taken here, because
  // the credentials are moved into the run below.
  std::map<std::string, std::weak_ptr<const std::string>> held;
  for (const auto& [ref, credential] : credentials) held[ref] = credential.password;
  // What each target saw: its own password, and which were still held.
  std::vector<std::string> seen(targets.size());
  FleetOptions fleet;
  // One target at a time, in list order, makes what each of them sees predictable.
  fleet.parallel = 1;
  fleet.keep_going = true;
  const CommandAction action = [&](const CommandRun& run) {
    const GlobalOptions& options = run.options;
    // The digit in the target's name is its index, so t2 writes seen[2].
    std::string& line = seen[std::stoul(options.target_name.substr(1))];
    line = options.password != nullptr ? *options.password + ":" : "none:";
    for (const auto& [ref, password] : held) line += password.expired() ? "" : " " + ref;
    return 0;
  };
  const std::unique_ptr<const Schema> schema = Schema::BuiltIn();
  GlobalOptions base;
  BufferedOutput out(/*json=*/false);
  RunOnTargets(CommandRun{base, *schema, out}, targets, std::move(credentials), fleet, action);
  // b goes after t1, its only user, while a outlasts t1 because t2 still needs it. By t3 only
  // default is left. The refs appear in the map's sorted order.
  EXPECT_EQ(seen, (std::vector<std::string>{"first: a b default", "second: a b default",
                                            "first: a default", "third: default"}));
  for (const auto& [ref, password] : held) EXPECT_TRUE(password.expired()) << ref;
}

// Two targets that write in strict turns, each its results and its errors:
// every line ends up in its own target's output, none in the run's, and a
// target's error keeps the run's JSON mode.
TEST(FleetRunTest, TargetsWritingAtOnceKeepTheirLinesInTheirOwnOutputs) {
  constexpr int kLines = 50;
  std::mutex mutex;
  std::condition_variable turned;
  int turn = 0;  // target `turn % 2` writes its line `turn / 2`
  bool stalled = false;
  const CommandAction action = [&](const CommandRun& run) {
    const int me = run.options.target_name == "a" ? 0 : 1;
    for (int line = 0; line < kLines; ++line) {
      std::unique_lock<std::mutex> lock(mutex);
      if (!turned.wait_for(lock, std::chrono::seconds(10),
                           [&] { return turn == 2 * line + me || stalled; })) {
        stalled = true;
        turned.notify_all();
      }
      if (stalled) return kExitLocalError;
      run.out.out() << run.options.target_name << " " << line << '\n';
      run.out.err() << run.options.target_name << " note " << line << '\n';
      ++turn;
      turned.notify_all();
    }
    // Target b fails only after its last line, so its JSON error must come after all of its notes.
    return me == 0 ? kExitOk : run.out.Fail(kExitUsage, "b refused");
  };
  std::vector<FleetTarget> targets(2);
  targets[0].address = "127.0.0.1:1";
  targets[0].name = "a";
  targets[1].address = "127.0.0.1:2";
  targets[1].name = "b";
  FleetOptions fleet;
  // Both targets have to be running at once, since each waits for the other after every line.
  fleet.parallel = 2;
  fleet.keep_going = true;
  const std::unique_ptr<const Schema> schema = Schema::BuiltIn();
  GlobalOptions options;
  BufferedOutput out(/*json=*/true);
  const std::vector<FleetResult> results =
      RunOnTargets(CommandRun{options, *schema, out}, targets, {}, fleet, action);
  ASSERT_FALSE(stalled) << "the targets did not run at once";
  ASSERT_EQ(results.size(), 2u);
  for (int target = 0; target < 2; ++target) {
    const std::string& name = targets[target].name;
    std::string lines, notes;
    for (int line = 0; line < kLines; ++line) {
      lines += name + " " + std::to_string(line) + "\n";
      notes += name + " note " + std::to_string(line) + "\n";
    }
    if (target == 1) {
      notes += std::string(R"({"code":2,"name":"USAGE_ERROR","message":"b refused"})") + "\n";
    }
    EXPECT_EQ(results[target].output, lines) << name;
    EXPECT_EQ(results[target].errors, notes) << name;
  }
  // The targets' text comes back in the results only, so the run's own output stays empty.
  EXPECT_EQ(out.out_text(), "");
  EXPECT_EQ(out.err_text(), "");
}

}  // namespace
}  // namespace tessadon::cli
