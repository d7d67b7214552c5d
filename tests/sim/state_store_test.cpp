// The state store in process: the layout on disk, planted symbolic links,
// the folder's mode, owner and lock, crashes in the middle of uploads, the
// quota in blocks and files, storage read errors and the file size limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/crypto/sha256.h"
#include "child_process.h"
#include "sim/state/block_file.h"
#include "sim/state/length_record.h"
#include "sim/state/state_report.h"
#include "sim/state/state_store.h"

namespace tessadon_test {
namespace {

namespace fs = std::filesystem;
using tessadon::tools::Credentials;
using tessadon::sim::Settings;
using tessadon::sim::StateStore;
using tessadon::sim::StoredAttr;
using tessadon::sim::StoreLimits;
using tessadon::sim::UploadedFile;
using tessadon::sim::UploadOutcome;
using Access = StateStore::Access;

// Starts with a space because it is appended to the path of the link relative to the state folder,
// for example "lengths/files" followed by this text. Tests that don't know which path will be
// named search for this part alone.
constexpr const char* kLinkRefusal = " is a symbolic link; the device does not follow links";
// kSecret and kInner are the contents of files placed outside the state folder. Finding either of
// them in a result, raw or as hex, proves that a link was followed.
const std::string kSecret = "OUTSIDE-SECRET-BYTES";
const std::string kInner = "INNER-FILE-BYTES";

// The temporary stream is destroyed at the end of the statement, so the bytes have left the
// stream's buffer when this returns. An existing file is truncated and rewritten in place: it
// keeps its inode, which the length records refer to. Stream errors are not reported here.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// As the status report shows bytes.
std::string Hex(const std::string& bytes) { return tessadon::tools::ToHex(bytes); }

// With the error code passed, a folder that is absent or cannot be opened gives an empty set
// instead of an exception. The set is sorted, so comparisons don't depend on the order in which
// the file system lists entries.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    names.insert(entry.path().filename().string());
  return names;
}

// Uses lstat, so for a symbolic link it describes the link and not its target. The mask drops the
// file type and keeps the permission, set-id and sticky bits: 040700 becomes 0700. If lstat fails,
// the failure is recorded and the zeroed struct gives 0.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Opens the folder as its owner, which takes the lock and runs the start-up recovery. A refusal is
// recorded with its message and null is returned, so callers still check before use. Written as
// ASSERT_NE(Own(dir), nullptr), the store is a temporary that dies within that statement: the
// folder is recovered and the lock released at once.
std::unique_ptr<StateStore> Own(const fs::path& dir, const StoreLimits& limits = {}) {
  std::string error;
  auto store = StateStore::Open(dir, Access::kOwn, limits, &error);
  EXPECT_NE(store, nullptr) << error;
  return store;
}

// Opens for reading only. It takes no lock, so it works beside a live owner, and it runs no
// recovery, so leftovers of a crash stay visible.
std::unique_ptr<StateStore> Inspect(const fs::path& dir) {
  std::string error;
  auto store = StateStore::Open(dir, Access::kInspect, {}, &error);
  EXPECT_NE(store, nullptr) << error;
  return store;
}

// Runs `body` in a child process and returns its exit code (128 + the
// signal when one ended it). The child never returns into the test.
int InChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and the flushing of stdio buffers inherited from the parent, so
  // the child cannot print the test output a second time or run the teardown of the test program.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Something in every file of the layout, an upload in each area.
void Populate(const fs::path& dir) {
  // The store lives only as long as this call, so the lock is free again when a test opens the
  // folder itself. A failing ASSERT returns from this helper, not from the calling test.
  auto store = Own(dir);
  ASSERT_NE(store, nullptr);
  std::string error;
  Credentials credentials;
  ASSERT_TRUE(tessadon::tools::MakeCredentials("admin", "pw", 1, &credentials, &error));
  ASSERT_TRUE(store->SaveSettings(Settings{}, &error)) << error;
  ASSERT_TRUE(store->SaveCredentials(credentials, &error)) << error;
  ASSERT_TRUE(store->WriteKey(std::string(16, 'k'), &error)) << error;
  ASSERT_TRUE(store->WriteIic("iic", &error)) << error;
  ASSERT_TRUE(store->WritePrefs(tessadon::sim::EncodePrefBlocks({{1, "pref"}}), &error)) << error;
  ASSERT_TRUE(store->WriteAttr(1, 0, "attr", &error)) << error;
  // The literal is split because a hex escape takes as many hex digits as follow: "\x01BM" would
  // read as the byte 0x1B and an M. As written it is three bytes, 0x01, B and M.
  ASSERT_TRUE(
      store->WriteLogo("\x01"
                       "BM",
                       &error))
      << error;
  // The sizes matter to the status test: "firmware" is 8 bytes in the files area and "model" is 5
  // bytes in the models area.
  ASSERT_EQ(store->Upload("fw.bin", false, false, "firmware").outcome, UploadOutcome::kOk);
  ASSERT_EQ(store->Upload("m.bin", true, false, "model").outcome, UploadOutcome::kOk);
  // The queue is declared after the store and is therefore destroyed before it when the function
  // returns.
  auto reports = store->OpenReportQueue(1 << 20, &error);
  ASSERT_NE(reports, nullptr) << error;
  ASSERT_TRUE(reports->Push("report", &error)) << error;
}

// ---------------------------------------------------------------------------
// The layout and its round trips.

TEST(StateStoreTest, EveryBlockRoundTripsInTheLayoutOfTheOldDevice) {
  // Neither "a" nor "a/state" exists yet, so opening has to create both levels.
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "a" / "state";
  auto store = Own(dir);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(ModeOf(dir), 0700u);
  for (const char* folder :
       {"attrs", "files", "models", "lengths", "lengths/files", "lengths/models", "tmp"})
    EXPECT_TRUE(fs::is_directory(dir / folder)) << folder;
  EXPECT_EQ(ModeOf(dir / "lock"), 0600u);
  // The lock file holds the process id of the owner and a newline. The refusal given to a second
  // owner names that process.
  EXPECT_EQ(ReadWholeFile(dir / "lock"), std::to_string(::getpid()) + "\n");

  // Never written: the documented empty values, and no failure.
  std::string error, bytes = "x";
  // The outputs start with the opposite of what is expected: bytes is "x", present is true, and
  // both optionals are engaged. A first call that returned success without touching its outputs
  // would be caught.
  Settings settings;
  bool present = true;
  ASSERT_TRUE(store->LoadSettings(&settings, &present, &error)) << error;
  EXPECT_FALSE(present);
  std::optional<Credentials> credentials = Credentials{};
  ASSERT_TRUE(store->LoadCredentials(&credentials, &error)) << error;
  EXPECT_FALSE(credentials);
  std::optional<std::size_t> key_size = 1;
  ASSERT_TRUE(store->KeySize(&key_size, &error)) << error;
  EXPECT_FALSE(key_size);
  ASSERT_TRUE(store->ReadIic(&bytes, &present, &error));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(present);
  ASSERT_TRUE(store->ReadAttr(3, 0, &bytes, &error));
  EXPECT_TRUE(bytes.empty());
  ASSERT_TRUE(store->ReadLogo(&bytes, &present, &error));
  EXPECT_FALSE(present);

  settings.identity.devicename = "gate-3";
  settings.rotation = 2;
  ASSERT_TRUE(store->SaveSettings(settings, &error)) << error;
  // Compares the exact text on disk, two-space indentation and final newline included, so a change
  // of the stored form is noticed even when the store could still read it back.
  EXPECT_EQ(ReadWholeFile(dir / "settings.json"),
            tessadon::sim::SettingsToJson(settings).dump(2) + "\n");
  Credentials made;
  ASSERT_TRUE(tessadon::tools::MakeCredentials("admin", "secret", 10, &made, &error));
  ASSERT_TRUE(store->SaveCredentials(made, &error)) << error;
  EXPECT_EQ(ModeOf(dir / "credentials"), 0600u);
  ASSERT_TRUE(store->WriteKey(std::string(24, 'k'), &error));
  EXPECT_EQ(ModeOf(dir / "3des.key"), 0600u);
  // The length is given because the data begins with a zero byte. Built from the bare literal, the
  // string would end there and be empty.
  ASSERT_TRUE(store->WriteIic(std::string("\0\1\2", 3), &error));
  ASSERT_TRUE(store->WritePrefs("prefs", &error));
  ASSERT_TRUE(store->WriteAttr(3, 0, "three", &error));
  ASSERT_TRUE(store->WriteAttr(12, 1, "twelve", &error));
  ASSERT_TRUE(store->WriteLogo("\x02logo", &error));
  EXPECT_EQ(ReadWholeFile(dir / "attrs" / "12-1"), "twelve");
  EXPECT_EQ(ReadWholeFile(dir / "iic.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(ReadWholeFile(dir / "osd_logo"), "\x02logo");
  EXPECT_EQ(ReadWholeFile(dir / "prefs.bin"), "prefs");
  // Attribute blocks are named type-channel, so type 12 on channel 1 is "12-1". Comparing the
  // whole set also shows that the writes left no temporary file beside the blocks.
  EXPECT_EQ(Names(dir / "attrs"), (std::set<std::string>{"12-1", "3-0"}));
  store.reset();

  // What one store wrote, another reads, also for inspection only.
  auto again = Inspect(dir);
  ASSERT_NE(again, nullptr);
  Settings loaded;
  ASSERT_TRUE(again->LoadSettings(&loaded, &present, &error)) << error;
  EXPECT_TRUE(present);
  EXPECT_EQ(loaded.identity.devicename, "gate-3");
  EXPECT_EQ(loaded.rotation, 2);
  ASSERT_TRUE(again->LoadCredentials(&credentials, &error)) << error;
  ASSERT_TRUE(credentials);
  EXPECT_TRUE(tessadon::tools::CredentialsMatch(*credentials, "admin", "secret"));
  // Only the size of the key comes back through this call, not its bytes: 24 for the key written
  // above.
  ASSERT_TRUE(again->KeySize(&key_size, &error));
  EXPECT_EQ(key_size, std::optional<std::size_t>(24));
  ASSERT_TRUE(again->ReadIic(&bytes, &error));
  EXPECT_EQ(bytes, std::string("\0\1\2", 3));
  ASSERT_TRUE(again->ReadPrefs(&bytes, &error));
  EXPECT_EQ(bytes, "prefs");
  ASSERT_TRUE(again->ReadAttr(12, 1, &bytes, &error));
  EXPECT_EQ(bytes, "twelve");
  ASSERT_TRUE(again->ReadLogo(&bytes, &present, &error));
  EXPECT_EQ(bytes, "\x02logo");
  std::string denied;
  // A store opened for inspection refuses to change anything. Single blocks fail with a message,
  // while an upload reports the same refusal as kIoError.
  EXPECT_FALSE(again->WriteIic("no", &denied));
  EXPECT_NE(denied.find("reading only"), std::string::npos) << denied;
  EXPECT_EQ(again->Upload("x", false, false, "no").outcome, UploadOutcome::kIoError);
}

// The files are rewritten under an open store, and the second LoadSettings reports a different
// error from the first, so settings are read from disk on each of these calls and not kept from
// the opening.
TEST(StateStoreTest, SettingsThatAreDamagedOrOutOfRangeAreRefusedNamingTheFile) {
  TempDir dir;
  auto store = Own(dir.path());
  ASSERT_NE(store, nullptr);
  Settings settings;
  bool present = false;
  std::string error;
  WriteFile(dir.path() / "settings.json", "{not json");
  EXPECT_FALSE(store->LoadSettings(&settings, &present, &error));
  EXPECT_EQ(error, "settings.json is not valid JSON");
  nlohmann::json j = tessadon::sim::SettingsToJson(Settings{});
  // This file parses as JSON and has the right shape; the single value outside its range is enough
  // to refuse it, and the message names both the file and the field.
  j["rotation"] = 9;
  WriteFile(dir.path() / "settings.json", j.dump(2));
  EXPECT_FALSE(store->LoadSettings(&settings, &present, &error));
  EXPECT_EQ(error, "settings.json: settings field \"rotation\" is out of range");
  WriteFile(dir.path() / "credentials", "{}");
  std::optional<Credentials> credentials;
  EXPECT_FALSE(store->LoadCredentials(&credentials, &error));
  EXPECT_EQ(error, "credentials is not a valid credentials file");
}

// A block is listed only when its name is exactly what the store would write for a type and a
// channel, and when it is a regular file. Other entries are passed over without failing the call,
// and the result here comes in ascending order of type.
TEST(StateStoreTest, ListAttrsReadsOnlyTypeChannelFiles) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  auto store = Own(dir);
  ASSERT_NE(store, nullptr);
  std::string error;
  ASSERT_TRUE(store->WriteAttr(1, 0, "one", &error));
  ASSERT_TRUE(store->WriteAttr(12, 3, "twelve", &error));
  ASSERT_TRUE(store->WriteAttr(-2, 0, "minus", &error));
  // These names fail in different ways: no number, a trailing suffix, a leading zero, an empty
  // channel, a single number, a plus sign, and a type beyond the range of a 32-bit int
  // (99999999999 is larger than 2147483647). A leading minus is accepted, as type -2 shows.
  for (const char* other : {"x", "1-0.bak", "01-0", "1-", "-1", "1-+2", "99999999999-0"})
    WriteFile(dir / "attrs" / other, "other");
  // The names "2-0" and "4-0" are well formed, so here it is the kind of entry, a folder and a
  // symbolic link, that keeps them out of the list.
  fs::create_directory(dir / "attrs" / "2-0");
  WriteFile(sandbox.path() / "outside", kSecret);
  fs::create_symlink(sandbox.path() / "outside", dir / "attrs" / "4-0");
  std::vector<StoredAttr> attrs;
  ASSERT_TRUE(store->ListAttrs(&attrs, &error)) << error;
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0].type, -2);
  EXPECT_EQ(attrs[0].bytes, "minus");
  EXPECT_EQ(attrs[1].type, 1);
  EXPECT_EQ(attrs[1].bytes, "one");
  EXPECT_EQ(attrs[2].type, 12);
  EXPECT_EQ(attrs[2].channel, 3);
  EXPECT_EQ(attrs[2].bytes, "twelve");
}

TEST(StateStoreTest, StartUpRemovesLeftoversAndEmptiesTmpWithoutFollowingLinks) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  Populate(dir);
  const fs::path outside = sandbox.path() / "outside";
  fs::create_directory(outside);
  WriteFile(outside / "inner", kInner);
  // A leftover of an interrupted write has a leading dot, the name of its target, and ".tmp" with
  // two numbers. "notes.tmp" below merely ends alike and has to survive the start.
  WriteFile(dir / ".iic.bin.tmp123-4", "half");
  WriteFile(dir / "attrs" / ".1-0.tmp5-66", "half");
  WriteFile(dir / "notes.tmp", "kept");
  WriteFile(dir / "tmp" / "upload-1-2", "half");
  fs::create_directories(dir / "tmp" / "sub" / "deeper");
  // One link lies deep inside the tree and one directly in tmp, because emptying tmp recursively
  // has to remove the link itself at either depth and must not descend into the folder it points
  // to.
  fs::create_symlink(outside, dir / "tmp" / "sub" / "deeper" / "link");
  fs::create_symlink(outside, dir / "tmp" / "link");

  // Inspection changes nothing.
  ASSERT_NE(Inspect(dir), nullptr);
  EXPECT_TRUE(fs::exists(dir / ".iic.bin.tmp123-4"));
  // The three entries are "upload-1-2", "sub" and "link", still there since inspection does no
  // cleaning.
  EXPECT_EQ(Names(dir / "tmp").size(), 3u);

  auto store = Own(dir);
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(fs::exists(dir / ".iic.bin.tmp123-4"));
  EXPECT_FALSE(fs::exists(dir / "attrs" / ".1-0.tmp5-66"));
  EXPECT_TRUE(fs::exists(dir / "notes.tmp"));
  EXPECT_TRUE(Names(dir / "tmp").empty());
  // Had a link been followed while tmp was emptied, "inner" would be gone from here.
  EXPECT_EQ(Names(outside), std::set<std::string>{"inner"});
  EXPECT_EQ(ReadWholeFile(outside / "inner"), kInner);
}

TEST(StateStoreTest, StatusReportsTheStoredStateWithoutSecrets) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  Populate(dir);
  nlohmann::json report;
  std::string error;
  ASSERT_TRUE(tessadon::sim::ReportState(dir, &report, &error)) << error;
  EXPECT_EQ(report["state_dir"], dir.string());
  EXPECT_EQ(report["credentials"]["user"], "admin");
  // The whole object is compared, so any further field, such as one carrying the key itself, would
  // fail the test.
  EXPECT_EQ(report["3des_key"], (nlohmann::json{{"installed", true}, {"bytes", 16}}));
  EXPECT_EQ(report["iic_user_data"]["hex"], Hex("iic"));
  EXPECT_EQ(report["device_attrs"][0]["channel"], 0);
  EXPECT_EQ(report["device_attrs"][0]["hex"], Hex("attr"));
  // Populate stored three bytes, 0x01, B and M. The report counts 2, leaving the first byte out.
  EXPECT_EQ(report["osd_logo"]["bytes"], 2);
  EXPECT_EQ(report["uploads"]["files"][0], (nlohmann::json{{"name", "fw.bin"}, {"bytes", 8}}));
  EXPECT_EQ(report["uploads"]["models"][0], (nlohmann::json{{"name", "m.bin"}, {"bytes", 5}}));
  // The report adds up plain lengths, 8 + 5 = 13. The store's own used_bytes counts blocks instead
  // and would give 2 * 4096 for the same two files.
  EXPECT_EQ(report["uploads"]["used_bytes"], 13);
  // Stored bytes appear in the report as hex, so the key is searched for in that form.
  EXPECT_EQ(report.dump().find(Hex(std::string(16, 'k'))), std::string::npos);
  // Status never creates anything, not even the lock file.
  fs::remove(dir / "lock");
  ASSERT_TRUE(tessadon::sim::ReportState(dir, &report, &error)) << error;
  EXPECT_FALSE(fs::exists(dir / "lock"));
  EXPECT_FALSE(tessadon::sim::ReportState(sandbox.path() / "missing", &report, &error));
  EXPECT_NE(error.find((sandbox.path() / "missing").string()), std::string::npos);
  EXPECT_FALSE(fs::exists(sandbox.path() / "missing"));
}

// ---------------------------------------------------------------------------
// 1. Planted symbolic links: refused where touched, never followed.

// An operation on the open store: true when it succeeded; *seen gets what it
// read, *error why it failed.
using Touch = std::function<bool(StateStore&, std::string* seen, std::string* error)>;

// Returns an operation that is run later on whichever store it is given. The capture copies the
// name pointer and not the text, so callers must pass a string that outlives the returned
// function; the cases pass literals. The message of the result takes the place of *error.
Touch Upload(const char* name, bool model, bool append) {
  return [=](StateStore& s, std::string*, std::string* error) {
    auto result = s.Upload(name, model, append, "more");
    *error = result.message;
    return result.outcome == UploadOutcome::kOk;
  };
}

// The device name is shown only when a settings file was present. With the file gone, *seen stays
// empty and the call still succeeds, which the read error test relies on.
const Touch kLoadSettings = [](StateStore& s, std::string* seen, std::string* error) {
  Settings settings;
  bool present = false;
  bool ok = s.LoadSettings(&settings, &present, error);
  if (ok && present) *seen = settings.identity.devicename;
  return ok;
};
const Touch kSaveSettings = [](StateStore& s, std::string*, std::string* error) {
  return s.SaveSettings(Settings{}, error);
};
const Touch kLoadCredentials = [](StateStore& s, std::string* seen, std::string* error) {
  std::optional<Credentials> c;
  bool ok = s.LoadCredentials(&c, error);
  if (c) *seen = c->user;
  return ok;
};
// Both steps write to the same *error, so a failure of either reaches the caller through one
// string.
const Touch kSaveCredentials = [](StateStore& s, std::string*, std::string* error) {
  Credentials c;
  return tessadon::tools::MakeCredentials("u", "p", 1, &c, error) && s.SaveCredentials(c, error);
};
// *seen stays empty on purpose: the store reveals only the size of the key, and there are no bytes
// to show.
const Touch kKeySize = [](StateStore& s, std::string*, std::string* error) {
  std::optional<std::size_t> size;
  return s.KeySize(&size, error);
};
const Touch kWriteKey = [](StateStore& s, std::string*, std::string* error) {
  return s.WriteKey(std::string(16, 'n'), error);
};
const Touch kReadIic = [](StateStore& s, std::string* seen, std::string* error) {
  return s.ReadIic(seen, error);
};
const Touch kWriteIic = [](StateStore& s, std::string*, std::string* error) {
  return s.WriteIic("new", error);
};
const Touch kReadPrefs = [](StateStore& s, std::string* seen, std::string* error) {
  return s.ReadPrefs(seen, error);
};
// Writes an empty value, so the refusal of a link is also tried where there would be nothing to
// store.
const Touch kWritePrefs = [](StateStore& s, std::string*, std::string* error) {
  return s.WritePrefs("", error);
};
const Touch kReadLogo = [](StateStore& s, std::string* seen, std::string* error) {
  bool present = false;
  return s.ReadLogo(seen, &present, error);
};
const Touch kWriteLogo = [](StateStore& s, std::string*, std::string* error) {
  return s.WriteLogo(
      "\x01"
      "BM",
      error);
};
const Touch kReadAttr = [](StateStore& s, std::string* seen, std::string* error) {
  return s.ReadAttr(1, 0, seen, error);
};
const Touch kWriteAttr = [](StateStore& s, std::string*, std::string* error) {
  return s.WriteAttr(1, 0, "new", error);
};
// Appends "type-bytes;" for each block, so the populated folder gives "1-attr;". The cases that
// hide the block look for "1-" in this text.
const Touch kListAttrs = [](StateStore& s, std::string* seen, std::string* error) {
  std::vector<StoredAttr> attrs;
  bool ok = s.ListAttrs(&attrs, error);
  for (const StoredAttr& a : attrs) *seen += std::to_string(a.type) + "-" + a.bytes + ";";
  return ok;
};
// Names from both areas run together, as in "fw.bin;m.bin;", which lets a case look for a single
// name.
const Touch kListUploads = [](StateStore& s, std::string* seen, std::string* error) {
  std::vector<UploadedFile> files;
  bool ok = s.ListUploads(&files, error);
  for (const UploadedFile& f : files) *seen += f.name + ";";
  return ok;
};

// The opened queue is dropped at once; only whether it could be opened matters here.
const Touch kOpenReportQueue = [](StateStore& s, std::string*, std::string* error) {
  return s.OpenReportQueue(1 << 20, error) != nullptr;
};

const Touch kInspectReports = [](StateStore& s, std::string* seen, std::string* error) {
  tessadon::sim::ReportCounts counts;
  bool ok = s.InspectReports(&counts, error);
  *seen = std::to_string(counts.queued);
  return ok;
};

// One planted link and what is expected of it. The test of start and status uses open_refuses and
// status_refuses; the test on an open store runs the refuse and ignore lists and looks for hidden
// after each ignoring touch. An empty hidden means that nothing is looked for.
struct LinkCase {
  const char* name;           // of the test
  const char* rel;            // where the link is planted
  bool folder;                // the link points to a folder outside, else to a file
  bool open_refuses;          // the owner's Open with the link in place fails naming it
  bool status_refuses;        // `status` fails naming it; else it leaves the link out
  std::vector<Touch> refuse;  // with the store open, each fails naming the link
  std::vector<Touch> ignore;  // with the store open, each works around the link
  std::string hidden;         // what an ignoring touch must no longer show
};

// GoogleTest finds this overload by the type of its argument and uses it to print the parameter.
// Without it, a case would be shown as a dump of the raw bytes of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.rel; }

// The table follows one rule for the owner. A link in place of a folder of the layout or of a file
// with a fixed name stops the start. A link in place of a single attribute, upload or length
// record does not: it fails only the operations that touch that entry, and lists work around it.
// Status tolerates links at "lengths", "tmp" and "lock". The lock case has no touches, because an
// open store already holds its lock.
std::vector<LinkCase> LinkCases() {
  return {
      {"attrs", "attrs", true, true, true, {kReadAttr, kWriteAttr, kListAttrs}, {}, ""},
      {"reports", "reports", true, true, true, {kOpenReportQueue, kInspectReports}, {}, ""},
      {"files",
       "files",
       true,
       true,
       true,
       {Upload("fw.bin", false, false), Upload("fw.bin", false, true),
        Upload("other", false, false), kListUploads},
       {},
       ""},
      {"models",
       "models",
       true,
       true,
       true,
       {Upload("m.bin", true, false), Upload("m.bin", true, true), kListUploads},
       {},
       ""},
      {"lengths",
       "lengths",
       true,
       true,
       false,
       {Upload("fw.bin", false, false), Upload("fw.bin", false, true)},
       {},
       ""},
      {"lengths_files",
       "lengths/files",
       true,
       true,
       false,
       {Upload("fw.bin", false, false), Upload("fw.bin", false, true), Upload("new", false, false)},
       {},
       ""},
      {"lengths_models",
       "lengths/models",
       true,
       true,
       false,
       {Upload("m.bin", true, false), Upload("m.bin", true, true)},
       {},
       ""},
      {"tmp",
       "tmp",
       true,
       true,
       false,
       {Upload("fw.bin", false, false), Upload("m.bin", true, false)},
       {},
       ""},
      {"settings", "settings.json", false, true, true, {kLoadSettings, kSaveSettings}, {}, ""},
      {"credentials",
       "credentials",
       false,
       true,
       true,
       {kLoadCredentials, kSaveCredentials},
       {},
       ""},
      {"key", "3des.key", false, true, true, {kKeySize, kWriteKey}, {}, ""},
      {"iic", "iic.bin", false, true, true, {kReadIic, kWriteIic}, {}, ""},
      {"prefs", "prefs.bin", false, true, true, {kReadPrefs, kWritePrefs}, {}, ""},
      {"logo", "osd_logo", false, true, true, {kReadLogo, kWriteLogo}, {}, ""},
      {"lock", "lock", false, true, false, {}, {}, ""},
      {"attr_block", "attrs/1-0", false, false, false, {kReadAttr, kWriteAttr}, {kListAttrs}, "1-"},
      {"attr_folder", "attrs/1-0", true, false, false, {kReadAttr, kWriteAttr}, {kListAttrs}, "1-"},
      {"upload",
       "files/fw.bin",
       false,
       false,
       false,
       {Upload("fw.bin", false, false), Upload("fw.bin", false, true)},
       {kListUploads},
       "fw.bin"},
      {"model_upload",
       "models/m.bin",
       false,
       false,
       false,
       {Upload("m.bin", true, false), Upload("m.bin", true, true)},
       {kListUploads},
       "m.bin"},
      {"upload_record",
       "lengths/files/fw.bin",
       false,
       false,
       false,
       {Upload("fw.bin", false, false), Upload("fw.bin", false, true)},
       {kListUploads},
       ""},
      {"model_record",
       "lengths/models/m.bin",
       false,
       false,
       false,
       {Upload("m.bin", true, false), Upload("m.bin", true, true)},
       {kListUploads},
       ""},
  };
}

// Keeps two targets beside the state folder, a file and a folder, for the links to point at. They
// lie outside the folder given to the store, so any change in them can only come through a
// followed link.
class PlantedLinkTest : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    fs::create_directory(outside_);
    WriteFile(outside_ / "secret", kSecret);
    fs::create_directory(outside_folder_);
    WriteFile(outside_folder_ / "inner", kInner);
  }

  // A populated folder with the case's link planted.
  void Plant(const fs::path& dir) {
    // The real entry has to go first, since a symbolic link cannot be created over an existing
    // name. For a folder this discards its contents too. remove_all deletes a link itself and
    // leaves its target alone.
    const fs::path at = dir / GetParam().rel;
    fs::remove_all(at);
    fs::create_symlink(GetParam().folder ? outside_folder_ : outside_ / "secret", at);
  }

  // Checks the names as well as the contents, which catches a file created or deleted through a
  // link and not just one overwritten.
  void ExpectOutsideIntact() {
    EXPECT_EQ(Names(outside_), std::set<std::string>{"secret"});
    EXPECT_EQ(ReadWholeFile(outside_ / "secret"), kSecret);
    EXPECT_EQ(Names(outside_folder_), std::set<std::string>{"inner"});
    EXPECT_EQ(ReadWholeFile(outside_folder_ / "inner"), kInner);
  }

  void ExpectNothingOutsideIn(const std::string& text) {
    // Both forms are needed: an operation hands back raw bytes, while the status report shows them
    // as hex.
    for (const std::string& bytes : {kSecret, kInner}) {
      EXPECT_EQ(text.find(bytes), std::string::npos) << text;
      EXPECT_EQ(text.find(Hex(bytes)), std::string::npos) << text;
    }
  }

  // Must stay declared before the two paths below. Members are initialized in the order of
  // declaration, and both paths are built from the path of this folder.
  TempDir sandbox_;
  const fs::path outside_ = sandbox_.path() / "outside";
  const fs::path outside_folder_ = sandbox_.path() / "outside-folder";
};

TEST_P(PlantedLinkTest, StartAndStatusRefuseOrIgnoreTheLink) {
  const LinkCase& c = GetParam();
  const fs::path dir = sandbox_.path() / "state";
  Populate(dir);
  Plant(dir);
  // For the case "lengths/files" this gives "lengths/files is a symbolic link; ...", so the
  // message has to name the link relative to the state folder.
  const std::string refusal = std::string(c.rel) + kLinkRefusal;

  std::string error;
  // Calls Open directly, because the helper Own would record a test failure for a refusal that is
  // expected here.
  auto store = StateStore::Open(dir, Access::kOwn, {}, &error);
  if (c.open_refuses) {
    EXPECT_EQ(store, nullptr);
    EXPECT_NE(error.find(refusal), std::string::npos) << error;
  } else {
    EXPECT_NE(store, nullptr) << error;
  }
  // The store is closed before the check, so whatever it does on closing is covered as well.
  store.reset();
  ExpectOutsideIntact();

  nlohmann::json report;
  bool reported = tessadon::sim::ReportState(dir, &report, &error);
  if (c.status_refuses) {
    EXPECT_FALSE(reported);
    EXPECT_NE(error.find(refusal), std::string::npos) << error;
  } else {
    ASSERT_TRUE(reported) << error;
    ExpectNothingOutsideIn(report.dump());
  }
  ExpectOutsideIntact();
}

TEST_P(PlantedLinkTest, EveryOperationOnTheLinkFailsAndNothingOutsideChanges) {
  const LinkCase& c = GetParam();
  const fs::path dir = sandbox_.path() / "state";
  Populate(dir);
  auto store = Own(dir);
  ASSERT_NE(store, nullptr);
  // Planted after the store was opened, unlike in the test above. The checks made at the start
  // have passed by now, so each operation has to notice the link on its own.
  Plant(dir);
  for (std::size_t i = 0; i < c.refuse.size(); ++i) {
    std::string seen, error;
    EXPECT_FALSE(c.refuse[i](*store, &seen, &error)) << "operation " << i;
    EXPECT_NE(error.find(kLinkRefusal), std::string::npos) << "operation " << i << ": " << error;
    ExpectNothingOutsideIn(seen);
  }
  for (std::size_t i = 0; i < c.ignore.size(); ++i) {
    std::string seen, error;
    EXPECT_TRUE(c.ignore[i](*store, &seen, &error)) << "operation " << i << ": " << error;
    ExpectNothingOutsideIn(seen);
    // Success alone is not enough for an operation that works around the link: the entry must also
    // be absent from what it returned. For the attribute cases that means no "1-" in the text.
    if (!c.hidden.empty()) {
      EXPECT_EQ(seen.find(c.hidden), std::string::npos) << seen;
    }
  }
  ExpectOutsideIntact();
}

// The case names become parts of the test names. GoogleTest accepts only letters, digits and
// underscores there and requires them to be unique, so a new case needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Layout, PlantedLinkTest, ::testing::ValuesIn(LinkCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// 2. The folder itself: mode, owner, links and the lock.

TEST(StateFolderTest, AMissingFolderIsCreatedWithMode0700) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "new" / "state";
  ASSERT_NE(Own(dir), nullptr);
  EXPECT_EQ(ModeOf(dir), 0700u);
}

TEST(StateFolderTest, AFolderOpenToOthersIsNarrowedTo0700) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  fs::create_directory(dir);
  // The mode is set by a separate chmod because the one given at creation would be filtered by the
  // umask.
  ASSERT_EQ(::chmod(dir.c_str(), 0757), 0);
  ASSERT_NE(Inspect(dir), nullptr);
  EXPECT_EQ(ModeOf(dir), 0757u);  // inspection changes nothing
  ASSERT_NE(Own(dir), nullptr);
  EXPECT_EQ(ModeOf(dir), 0700u);
}

TEST(StateFolderTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
  std::string error;
  EXPECT_EQ(StateStore::Open(dir, Access::kOwn, {}, &error), nullptr);
  EXPECT_NE(error.find("belongs to user 4242"), std::string::npos) << error;
  // The refusal has to come before anything is written, so not even a lock file may appear in a
  // folder that belongs to someone else.
  EXPECT_TRUE(Names(dir).empty());
}

TEST(StateFolderTest, AFolderThatIsALinkIsRefused) {
  TempDir sandbox;
  const fs::path target = sandbox.path() / "elsewhere";
  fs::create_directory(target);
  const fs::path dir = sandbox.path() / "state";
  fs::create_symlink(target, dir);
  for (Access access : {Access::kOwn, Access::kInspect}) {
    // The trailing slash is tried as well because it makes the system resolve the last link of a
    // path: a check on "state/" would see the target folder and not the link.
    for (const fs::path& given : {dir, fs::path(dir.string() + "/")}) {
      std::string error;
      EXPECT_EQ(StateStore::Open(given, access, {}, &error), nullptr) << given;
      EXPECT_NE(error.find(kLinkRefusal), std::string::npos) << error;
    }
  }
  EXPECT_TRUE(Names(target).empty());
}

TEST(StateFolderTest, ASecondOwnerIsRefusedNamingTheHolder) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  // Both openings are in the same process. The lock must therefore conflict between two opens of
  // one process, which classic fcntl record locks do not do.
  auto first = Own(dir);
  ASSERT_NE(first, nullptr);
  std::string error;
  EXPECT_EQ(StateStore::Open(dir, Access::kOwn, {}, &error), nullptr);
  EXPECT_EQ(error, dir.string() + " is in use by process " + std::to_string(::getpid()) +
                       " (lock file " + (dir / "lock").string() + ")");
  EXPECT_NE(Inspect(dir), nullptr);  // inspection takes no lock
  // Destroying the store is what releases the folder; the lock file itself may stay behind.
  first.reset();
  EXPECT_NE(Own(dir), nullptr);
}

TEST(StateFolderTest, AnOwnerInAnotherProcessHoldsTheLockUntilItEnds) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  // Two pipes keep the processes in step. Through ready the child says whether it got the folder,
  // and through done the parent tells it to end. Without them the parent could try the folder
  // before the child holds it or after it has let go.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  if (child == 0) {
    std::string error;
    // The child leaves through _exit with the store still open, so no destructor runs. The lock
    // has to disappear with the process itself, as it would after a crash.
    auto store = StateStore::Open(dir, Access::kOwn, {}, &error);
    char c = store ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  std::string error;
  EXPECT_EQ(StateStore::Open(dir, Access::kOwn, {}, &error), nullptr);
  // The space after the number keeps process 12 from matching a message about process 123.
  EXPECT_NE(error.find("in use by process " + std::to_string(child) + " "), std::string::npos)
      << error;
  // Releases the child from its read. The wait that follows matters: until the child has ended, it
  // may still hold the lock and the next opening could fail.
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(Own(dir), nullptr);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// Two situations are covered: a folder that does not exist is refused and stays absent, while an
// empty one opens, lists nothing without an error, reports null settings and is still empty
// afterwards.
TEST(StateFolderTest, InspectionCreatesNothing) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  std::string error;
  EXPECT_EQ(StateStore::Open(dir, Access::kInspect, {}, &error), nullptr);
  EXPECT_FALSE(fs::exists(dir));
  fs::create_directory(dir);
  auto store = Inspect(dir);
  ASSERT_NE(store, nullptr);
  std::vector<UploadedFile> files;
  std::vector<StoredAttr> attrs;
  EXPECT_TRUE(store->ListUploads(&files, &error)) << error;
  EXPECT_TRUE(store->ListAttrs(&attrs, &error)) << error;
  nlohmann::json report;
  EXPECT_TRUE(tessadon::sim::ReportState(dir, &report, &error)) << error;
  EXPECT_TRUE(report["settings"].is_null());
  EXPECT_TRUE(Names(dir).empty());
}

// ---------------------------------------------------------------------------
// 3. Kills in the middle of uploads never leave an unacknowledged part.

const char* const kKillPoints[] = {
    "new-after-data",        "new-after-mismatch",     "new-after-record",
    "new-after-durable",     "new-after-rename",       "new-after-folder-sync",
    "append-mid-data",       "append-after-data",      "append-after-mismatch",
    "append-after-record",   "append-after-data-sync", "append-after-record-sync",
    "append-after-durable"};
// The two contents differ from each other and from the text stored first, so the bytes found after
// a kill tell which upload they came from.
const std::string kFresh = "FRESH-NEW-CONTENT";
const std::string kChunk = "APPENDED-CHUNK-0123456789";

// rfind with position 0 can match only at the very start, which makes it a prefix test. The prefix
// decides whether KilledAt sends a NEW or an APPEND.
bool IsAppendPoint(const std::string& point) { return point.rfind("append", 0) == 0; }
bool IsMismatchPoint(const std::string& point) {
  return point.find("mismatch") != std::string::npos;
}

// In a child: opens the folder as its owner and runs the upload of `name`
// that passes `point`, dying there; at a mismatch point the upload carries a
// wrong digest. With `stall`, the thread that reaches that point waits there,
// and the kill waits until it has (both for a bounded time), so that the
// kill comes exactly between the two. 0 when it died at the point.
int KilledAt(const fs::path& dir, const std::string& point, const std::string& name,
             bool model = false, const std::string& stall = "") {
  // Exit codes tell the outcomes apart: 0 died at the point, 2 the upload finished without passing
  // it, 3 the folder could not be opened, 4 the thread to be stalled did not arrive in time.
  return InChild([&] {
    std::string error;
    auto store = StateStore::Open(dir, Access::kOwn, {}, &error);
    if (!store) return 3;
    // Shared and atomic because the hook can run on two threads at once: the record is synced on
    // another thread than the data.
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    store->set_upload_hook([point, stall, stalled](const char* at) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // With an empty stall the loop does not run and the process dies at once. Otherwise this
      // thread waits up to ten seconds for the other one to reach its point. _exit then ends both
      // threads and runs no destructor, so nothing of the upload is tidied up.
      if (point == at) {
        while (!stall.empty() && !*stalled && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::_exit(*stalled || stall.empty() ? 0 : 4);
      }
      if (stall == at) {
        *stalled = true;
        // Holds this thread until the same deadline, so it cannot get past its point before the
        // kill. If the kill never comes, the upload goes on after that time and the child ends
        // with code 2.
        std::this_thread::sleep_until(until);
      }
    });
    bool append = IsAppendPoint(point);
    const std::string& content = append ? kChunk : kFresh;
    // At a mismatch point the digest is that of "x", which neither content equals. The store then
    // takes the path that undoes the upload, and the kill lands in the middle of it.
    const std::string digest =
        tessadon::tools::DigestBytes(tessadon::tools::Sha256(IsMismatchPoint(point) ? "x" : content));
    store->Upload(name, model, append, content, digest);
    return 2;  // the point never came
  });
}

// Reads the file directly from the folder and not through a store, so opening one for recovery
// remains a separate step that the test controls.
std::string Stored(const fs::path& dir, const std::string& name, bool model = false) {
  return ReadWholeFile(dir / (model ? "models" : "files") / name);
}

// Runs each pair of the 13 points, a point with itself included, which makes 169 cases. The second
// kill meets a folder that has already been recovered once, so faults that need two crashes show
// up.
class KillTwiceTest : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(KillTwiceTest, EveryFileKeepsAnAcknowledgedLength) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  std::string acknowledged = "base-acked";
  {
    auto store = Own(dir);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->Upload("fw.bin", false, false, "base-").outcome, UploadOutcome::kOk);
    ASSERT_EQ(store->Upload("fw.bin", false, true, "acked").outcome, UploadOutcome::kOk);
  }
  // The two kills of the case, then one more in the middle of an append,
  // which must still be cut back.
  const std::vector<std::string> points = {std::get<0>(GetParam()), std::get<1>(GetParam()),
                                           "append-mid-data"};
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    ASSERT_EQ(KilledAt(dir, point, "fw.bin"), 0);
    // What the file holds if the interrupted upload takes effect after all. A mismatch may change
    // nothing, an append adds the 25 bytes of kChunk, and a NEW replaces the whole content.
    const std::string completed = IsMismatchPoint(point) ? acknowledged
                                  : IsAppendPoint(point) ? acknowledged + kChunk
                                                         : kFresh;
    ASSERT_NE(Own(dir), nullptr);  // the start that recovers
    const std::string now = Stored(dir, "fw.bin");
    // Either content is right, because the child died before its caller had an answer: the upload
    // may have become durable or not. Anything between the two, such as part of the chunk, is an
    // error.
    EXPECT_TRUE(now == acknowledged || now == completed)
        << "after a kill at " << point << ": \"" << now << "\"";
    if (point == "append-mid-data") {
      // In the middle of the data the chunk cannot be complete, so here only the earlier content
      // is accepted.
      EXPECT_EQ(now, acknowledged);
    }
    // Whatever the recovery kept is the starting point of the next round. If a kill at
    // "append-after-durable" kept the chunk, for instance, the 35 bytes are what later kills must
    // not shorten.
    acknowledged = now;
    EXPECT_TRUE(Names(dir / "tmp").empty());
  }
  // And the file goes on from there.
  {
    auto store = Own(dir);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->Upload("fw.bin", false, true, "Z").outcome, UploadOutcome::kOk);
  }
  ASSERT_NE(Own(dir), nullptr);
  EXPECT_EQ(Stored(dir, "fw.bin"), acknowledged + "Z");
}

INSTANTIATE_TEST_SUITE_P(Points, KillTwiceTest,
                         ::testing::Combine(::testing::ValuesIn(kKillPoints),
                                            ::testing::ValuesIn(kKillPoints)),
                         [](const auto& info) {
                           std::string name = std::string(std::get<0>(info.param)) + "_then_" +
                                              std::get<1>(info.param);
                           // The points are spelled with hyphens, which GoogleTest does not allow
                           // in test names.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The four points lie before the rename that gives the file its name. Until then a NEW exists only
// as a temporary file and perhaps a record, and the start has to remove both and count no file.
TEST(UploadCrashTest, AKilledNewOfAFreshNameLeavesNoFileAndNoRecord) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  ASSERT_NE(Own(dir), nullptr);
  for (const char* point :
       {"new-after-data", "new-after-mismatch", "new-after-record", "new-after-durable"}) {
    SCOPED_TRACE(point);
    ASSERT_EQ(KilledAt(dir, point, "fresh.bin", true), 0);
    auto store = Own(dir);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(Names(dir / "models").empty());
    EXPECT_TRUE(Names(dir / "lengths" / "models").empty());
    EXPECT_EQ(store->used_files(), 0u);
  }
}

TEST(UploadCrashTest, AFileWithoutARecordIsStillCutBackToWhatItHeld) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  ASSERT_NE(Own(dir), nullptr);
  WriteFile(dir / "files" / "legacy.bin", "legacy");  // as an older store may leave it
  // "append-after-baseline" is tried only here: an APPEND to a file without a record first records
  // the length found, 6 for "legacy", and a later kill is cut back to that.
  for (const char* point :
       {"append-after-baseline", "append-mid-data", "append-after-data", "append-after-mismatch"}) {
    // The previous round left a record behind. Removing it makes each round begin with a file that
    // has none; in the first round there is nothing to remove, which is no error.
    fs::remove(dir / "lengths" / "files" / "legacy.bin");
    ASSERT_EQ(KilledAt(dir, point, "legacy.bin"), 0) << point;
    ASSERT_NE(Own(dir), nullptr);
    EXPECT_EQ(Stored(dir, "legacy.bin"), "legacy") << point;
  }
}

TEST(UploadCrashTest, ARecordOfTheOldFormatIsHonoured) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  ASSERT_NE(Own(dir), nullptr);
  // The file is 27 bytes long, of which the first 12, "acknowledged", are covered by the record
  // written below.
  WriteFile(dir / "files" / "old.bin", "acknowledged+unacknowledged");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "files" / "old.bin").c_str(), &st), 0);
  // The old store wrote slot sequence % 2, and the newest slot won.
  std::string sidecar =
      tessadon::sim::EncodeLengthSlot({6, 999, 3, 0, ""}) +
      tessadon::sim::EncodeLengthSlot({7, static_cast<std::uint64_t>(st.st_ino), 12, 0, ""});
  // Slot 0 holds sequence 6 with length 3 and another inode, slot 1 sequence 7 with length 12 and
  // the inode of this file. The newer one must win: cutting by the other would leave "ack".
  WriteFile(dir / "lengths" / "files" / "old.bin", sidecar);
  ASSERT_NE(Own(dir), nullptr);
  EXPECT_EQ(Stored(dir, "old.bin"), "acknowledged");
}

// Slots as stored, so that a change of the layout cannot pass unnoticed:
// sequence 7, inode 0x0102030405060708, length 12 in the older format at
// offset 32; sequence 8, the same inode, length 0x1122 and a 0x33-byte tail
// whose digest is that of "tail" in the current format at offset 64.
TEST(UploadCrashTest, TheSidecarLayoutIsReadAsStored) {
  // Zero bytes fill slot 0, so the first real slot starts at offset 32 and decoding also meets a
  // slot that was never written.
  std::string sidecar(32, '\0');
  std::string bytes;
  ASSERT_TRUE(tessadon::tools::FromHex(
      "54534c31070000000000000008070605040302010c00000000000000701025d6", &bytes));
  sidecar += bytes;
  ASSERT_TRUE(tessadon::tools::FromHex(
      "54534c3208000000000000000807060504030201221100000000000033000000000000000c62f876ef1d"
      "ea830de9f32c2f4b46dd6d74d50d15896e09ef5a2fcd4ac7e1d7760ecb3e",
      &bytes));
  sidecar += bytes;
  const auto slots = tessadon::sim::DecodeLengthSlots(sidecar);
  // Slot 0 is all zeros and slot 3 lies beyond the end of the data. Both decode to nothing,
  // without an error.
  ASSERT_FALSE(slots[0]);
  ASSERT_TRUE(slots[1]);
  ASSERT_TRUE(slots[2]);
  ASSERT_FALSE(slots[3]);
  EXPECT_EQ(slots[1]->sequence, 7u);
  EXPECT_EQ(slots[1]->inode, 0x0102030405060708u);
  EXPECT_EQ(slots[1]->length, 12u);
  // The older format carries no tail digest. An empty digest is also what makes EncodeLengthSlot
  // write that format again, as the comparison below shows.
  EXPECT_TRUE(slots[1]->tail_sha256.empty());
  EXPECT_EQ(slots[2]->sequence, 8u);
  EXPECT_EQ(slots[2]->inode, 0x0102030405060708u);
  EXPECT_EQ(slots[2]->length, 0x1122u);
  EXPECT_EQ(slots[2]->tail_bytes, 0x33u);
  EXPECT_EQ(slots[2]->tail_sha256, tessadon::tools::DigestBytes(tessadon::tools::Sha256("tail")));
  // Encoding has to give back the same bytes: 32 for the older slot and the remaining 72 for the
  // current one.
  EXPECT_EQ(tessadon::sim::EncodeLengthSlot(*slots[1]), sidecar.substr(32, 32));
  EXPECT_EQ(tessadon::sim::EncodeLengthSlot(*slots[2]), sidecar.substr(64));
}

TEST(UploadCrashTest, ANewWhoseRecordCannotBeWrittenFailsAndKeepsTheOldFile) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  Populate(dir);
  // A folder where the records belong: the record cannot be written.
  fs::remove(dir / "lengths" / "files" / "fw.bin");
  // One name already has a file and the other is new, so the failure is tried both as a
  // replacement and as a first upload.
  fs::create_directory(dir / "lengths" / "files" / "fw.bin");
  fs::create_directory(dir / "lengths" / "files" / "fresh.bin");
  auto store = Own(dir);
  ASSERT_NE(store, nullptr);
  // Taken before the failing uploads, to show at the end that a refused new name does not stay in
  // the count.
  const std::uint64_t files = store->used_files();
  for (const char* name : {"fw.bin", "fresh.bin"}) {
    auto result = store->Upload(name, false, false, "replacement");
    EXPECT_EQ(result.outcome, UploadOutcome::kIoError) << name;
    EXPECT_NE(result.message.find(std::string("lengths/files/") + name), std::string::npos)
        << result.message;
  }
  // The records' folder gone after the start: the record is read as never
  // written, and writing it fails.
  fs::remove_all(dir / "lengths" / "models");
  auto result = store->Upload("m.bin", true, false, "replacement");
  EXPECT_EQ(result.outcome, UploadOutcome::kIoError);
  EXPECT_NE(result.message.find("lengths/models"), std::string::npos) << result.message;
  // The old contents survive because the record is written before the new file takes the name: if
  // that step fails, the rename never happens.
  EXPECT_EQ(Stored(dir, "fw.bin"), "firmware");
  EXPECT_EQ(Stored(dir, "m.bin", true), "model");
  EXPECT_FALSE(fs::exists(dir / "files" / "fresh.bin"));
  EXPECT_EQ(store->used_files(), files);
  EXPECT_TRUE(Names(dir / "tmp").empty());
}

// A power loss keeps what was synced and may drop anything else. After a
// kill at `point`, the test drops what was not yet synced there, as the disk
// may have, and the start must find the acknowledged file.
enum class Lost { kChunkZeroed, kChunkGone, kRecordTorn };

// One loss to simulate: the upload is killed at point, and then lost says what to take away from
// the files. A null stall means that no thread is held back.
struct PowerLossCase {
  const char* point;
  const char* stall;  // a point held back so that the kill comes first
  Lost lost;
};

void PrintTo(const PowerLossCase& c, std::ostream* os) { *os << c.point << " " << int(c.lost); }

class PowerLossTest : public ::testing::TestWithParam<PowerLossCase> {};

// The record's bytes torn half way through wherever the upload changed them.
void TearChangedBytes(const fs::path& sidecar, const std::string& before) {
  std::string now = ReadWholeFile(sidecar);
  // Narrows [first, last) to the bytes that the upload changed. From "abcdef" to "aXYZWf" it is
  // [1, 5). If the new record file is longer than the old one, last stays at its end.
  std::size_t first = 0, last = now.size();
  while (first < now.size() && first < before.size() && now[first] == before[first]) ++first;
  while (last > first && last <= before.size() && now[last - 1] == before[last - 1]) --last;
  ASSERT_LT(first, last) << "the upload wrote no record";
  // The second half of the changed range goes back to the old bytes, or to zeros where the old
  // file had ended. In the example above, bytes 3 and 4 are restored, which gives "aXYdef", half
  // new and half old.
  for (std::size_t i = (first + last) / 2; i < last; ++i)
    now[i] = i < before.size() ? before[i] : '\0';
  WriteFile(sidecar, now);
}

TEST_P(PowerLossTest, WhatWasNotSyncedIsCutOffAndTheAcknowledgedPartStays) {
  const PowerLossCase& c = GetParam();
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  const std::string acknowledged = "base-acked";
  {
    auto store = Own(dir);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->Upload("fw.bin", false, false, "base-").outcome, UploadOutcome::kOk);
    ASSERT_EQ(store->Upload("fw.bin", false, true, "acked").outcome, UploadOutcome::kOk);
  }
  const fs::path file = dir / "files" / "fw.bin";
  const fs::path sidecar = dir / "lengths" / "files" / "fw.bin";
  // Read before the kill, because the tearing compares the record file with how it was before the
  // interrupted upload.
  const std::string record_before = ReadWholeFile(sidecar);
  ASSERT_EQ(KilledAt(dir, c.point, "fw.bin", false, c.stall ? c.stall : ""), 0);
  // Ending a process does not lose what it has already written, since the system still holds it.
  // The loss of a power cut therefore has to be made by hand, by editing the files.
  switch (c.lost) {
    case Lost::kChunkZeroed:  // the size reached the disk, the bytes did not
      // Rewriting in place keeps the inode, so the new record still refers to this file. It covers
      // 35 bytes that are all there, and only the digest of the tail can show that the last 25 are
      // wrong.
      WriteFile(file, acknowledged + std::string(kChunk.size(), '\0'));
      break;
    case Lost::kChunkGone:
      // Now the new record claims 35 bytes of a file that has 10, so it must be passed over in
      // favour of the earlier one.
      fs::resize_file(file, acknowledged.size());
      break;
    case Lost::kRecordTorn:
      TearChangedBytes(sidecar, record_before);
      break;
  }
  ASSERT_NE(Own(dir), nullptr);
  // Stricter than after a plain kill: the chunk or its record was damaged, so the completed upload
  // is not an acceptable result here.
  EXPECT_EQ(Stored(dir, "fw.bin"), acknowledged);
  // And the file goes on from there.
  {
    auto store = Own(dir);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->Upload("fw.bin", false, true, "Z").outcome, UploadOutcome::kOk);
  }
  ASSERT_NE(Own(dir), nullptr);
  EXPECT_EQ(Stored(dir, "fw.bin"), acknowledged + "Z");
}

INSTANTIATE_TEST_SUITE_P(
    Points, PowerLossTest,
    ::testing::Values(
        // Written, nothing synced: either may be missing.
        PowerLossCase{"append-after-record", nullptr, Lost::kChunkZeroed},
        PowerLossCase{"append-after-record", nullptr, Lost::kChunkGone},
        PowerLossCase{"append-after-record", nullptr, Lost::kRecordTorn},
        // The record synced, the data perhaps not.
        PowerLossCase{"append-after-record-sync", nullptr, Lost::kChunkZeroed},
        // The data synced, the record written but its sync held back.
        PowerLossCase{"append-after-data-sync", "append-after-record", Lost::kRecordTorn}));

// Torn and stale records as a crash may leave them, read at start.
struct RecoveryCase {
  const char* name;
  std::string content;        // the file as found
  // The slot number and the record to store there. Slots 0 and 1 are used for the older format, 2
  // and 3 for the current one; slots not named stay empty.
  std::vector<std::pair<int, tessadon::sim::LengthRecord>> slots;
  std::string kept;           // the file after the start
};

// A record of the file in place (`inode` filled in by the test) saying its
// first `length` bytes end with the `tail` bytes of `of`.
tessadon::sim::LengthRecord Rec(std::uint64_t sequence, const std::string& of, std::size_t length,
                                std::size_t tail) {
  // The digest covers bytes length - tail up to length, so tail must not exceed length. With
  // "AAAABBBBCCCC", length 8 and tail 4 it is the digest of "BBBB", and with length 12 that of
  // "CCCC".
  return {sequence, 0, length, tail,
          tessadon::tools::DigestBytes(tessadon::tools::Sha256(of.substr(length - tail, tail)))};
}

// A record of the older format, without a tail.
tessadon::sim::LengthRecord OldRec(std::uint64_t sequence, std::size_t length) {
  return {sequence, 0, length, 0, ""};
}

std::vector<RecoveryCase> RecoveryCases() {
  const std::string full = "AAAABBBBCCCC";
  // Differs from full only within the last four bytes. A record of 12 bytes with a tail of 4 fails
  // on it, while one of 8 bytes still matches.
  const std::string damaged = "AAAABBBBCCxC";
  auto other_inode = Rec(9, full, 12, 4);
  // Any value but 0 is left alone by the test, so this record keeps pointing at a different file.
  // Its sequence 9 is the highest of its case, and it must still be ignored.
  other_inode.inode = 1;  // a NEW that never took the name
  // The sequence decides which record is newest, not the slot: in "newest_longer_than_file" the
  // newer one is in slot 2. There the file has 10 bytes, so the record of 12 is passed over and
  // the one of 8 applies. In "both_differ" neither tail matches, and of the lengths 8 and 12, both
  // within the 14 bytes found, the longer is kept. In "both_longer_than_file" nothing can be cut
  // and the 3 bytes stay.
  return {
      {"newest_verifies", full + "DD", {{2, Rec(4, full, 8, 4)}, {3, Rec(5, full, 12, 4)}}, full},
      {"newest_tail_differs", damaged, {{2, Rec(4, full, 8, 4)}, {3, Rec(5, full, 12, 4)}},
       "AAAABBBB"},
      {"newest_longer_than_file", "AAAABBBBCC", {{3, Rec(4, full, 8, 4)}, {2, Rec(5, full, 12, 4)}},
       "AAAABBBB"},
      {"newest_of_another_inode", full, {{2, Rec(4, full, 8, 4)}, {3, other_inode}}, "AAAABBBB"},
      {"newest_older_format_is_taken_by_length", full + "DD",
       {{0, OldRec(3, 12)}, {2, Rec(2, full, 8, 4)}}, full},
      {"fallback_to_the_older_format", damaged, {{1, OldRec(3, 8)}, {2, Rec(4, full, 12, 4)}},
       "AAAABBBB"},
      // Neither matches: the longest recorded length the file holds.
      {"both_differ", "AAxABBxBCCxCDD", {{2, Rec(4, full, 8, 4)}, {3, Rec(5, full, 12, 4)}},
       "AAxABBxBCCxC"},
      {"both_longer_than_file", "AAA", {{2, Rec(4, full, 8, 4)}, {3, Rec(5, full, 12, 4)}}, "AAA"},
  };
}

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class RecoveryTest : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoveryTest, TheNewestRecordWhoseTailMatchesIsKept) {
  const RecoveryCase& c = GetParam();
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  ASSERT_NE(Own(dir), nullptr);
  const fs::path file = dir / "files" / "f.bin";
  WriteFile(file, c.content);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  std::string sidecar;
  // The pairs are copied, since the inode is filled in below and the parameter itself is const.
  // The inode is known only now, after the file was created.
  for (auto [slot, record] : c.slots) {
    if (record.inode == 0) record.inode = static_cast<std::uint64_t>(st.st_ino);
    const auto at = static_cast<std::size_t>(tessadon::sim::SlotOffset(slot));
    const std::string bytes = tessadon::sim::EncodeLengthSlot(record);
    // Growing with zeros leaves the slots in between empty, and replace then has room for the
    // whole slot. The slots may therefore be listed in any order.
    if (sidecar.size() < at + bytes.size()) sidecar.resize(at + bytes.size(), '\0');
    sidecar.replace(at, bytes.size(), bytes);
  }
  WriteFile(dir / "lengths" / "files" / "f.bin", sidecar);
  ASSERT_NE(Own(dir), nullptr);
  EXPECT_EQ(Stored(dir, "f.bin"), c.kept);
  // Appends go on from there, and survive the next start.
  {
    auto store = Own(dir);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->Upload("f.bin", false, true, "+").outcome, UploadOutcome::kOk);
  }
  ASSERT_NE(Own(dir), nullptr);
  EXPECT_EQ(Stored(dir, "f.bin"), c.kept + "+");
}

INSTANTIATE_TEST_SUITE_P(States, RecoveryTest, ::testing::ValuesIn(RecoveryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UploadDigestTest, AMismatchedChunkMidFileIsCutOffAndTheFileGoesOn) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  auto store = Own(dir);
  ASSERT_NE(store, nullptr);
  auto digest = [](const std::string& bytes) {
    return tessadon::tools::DigestBytes(tessadon::tools::Sha256(bytes));
  };
  ASSERT_EQ(store->Upload("fw.bin", false, false, "abc", digest("abc")).outcome,
            UploadOutcome::kOk);
  ASSERT_EQ(store->Upload("fw.bin", false, true, "def", digest("def")).outcome, UploadOutcome::kOk);
  const std::uint64_t used = store->used_bytes();
  // With the 6 bytes already stored this makes 5006, more than one block of 4096, so the append
  // needs a second block before its digest is found to be wrong.
  const std::string big(5000, 'g');  // a second block, given back
  EXPECT_EQ(store->Upload("fw.bin", false, true, big, digest("ghi")).outcome,
            UploadOutcome::kShaMismatch);
  EXPECT_EQ(store->Upload("fw.bin", false, false, "new", digest("ghi")).outcome,
            UploadOutcome::kShaMismatch);
  EXPECT_EQ(Stored(dir, "fw.bin"), "abcdef");
  // Counted in blocks: the 6 bytes take one, and the block claimed for the failed append is no
  // longer counted.
  EXPECT_EQ(store->used_bytes(), used);
  EXPECT_TRUE(Names(dir / "tmp").empty());
  // The file has to accept a correct chunk straight after the two mismatches, at the offset where
  // the good data ended.
  EXPECT_EQ(store->Upload("fw.bin", false, true, "jkl", digest("jkl")).outcome, UploadOutcome::kOk);
  store.reset();
  ASSERT_NE(Own(dir), nullptr);
  EXPECT_EQ(Stored(dir, "fw.bin"), "abcdefjkl");
}

// The record is synced beside the data, on another thread: a slow record
// sync still comes before the answer.
TEST(UploadDigestTest, AnUploadAnswersOnlyOnceItsDataAndItsRecordAreSynced) {
  struct Case {
    bool append;
    const char* slow;                  // held back for a while
    std::vector<std::string> before;   // each before `answered`
    const char* answered;
  };
  const Case cases[] = {
      {false, "new-after-record", {"new-after-data", "new-after-record"}, "new-after-durable"},
      {true, "append-after-record", {"append-after-data-sync", "append-after-record-sync"},
       "append-after-durable"},
      {true, "append-after-data", {"append-after-data-sync", "append-after-record-sync"},
       "append-after-durable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slow);
    TempDir sandbox;
    const fs::path dir = sandbox.path() / "state";
    auto store = Own(dir);
    ASSERT_NE(store, nullptr);
    auto mutex = std::make_shared<std::mutex>();
    auto seen = std::make_shared<std::vector<std::string>>();
    store->set_upload_hook([mutex, seen, slow = std::string(c.slow)](const char* point) {
      // The delay comes before the point is noted. If the upload answered without waiting for the
      // slow thread, the answered point would be in the list first and the check below would fail.
      if (slow == point) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard<std::mutex> lock(*mutex);
      seen->push_back(point);
    });
    ASSERT_EQ(store->Upload("fw.bin", false, false, "base").outcome, UploadOutcome::kOk);
    {
      // Drops the points of the first upload. The lock must be released before the next upload
      // starts, because the hook takes the same mutex and the upload would otherwise wait for it
      // without end.
      std::lock_guard<std::mutex> lock(*mutex);
      seen->clear();
    }
    const std::string chunk = "chunk";
    ASSERT_EQ(store->Upload("fw.bin", false, c.append, chunk,
                            tessadon::tools::DigestBytes(tessadon::tools::Sha256(chunk)))
                  .outcome,
              UploadOutcome::kOk);
    std::lock_guard<std::mutex> lock(*mutex);
    const auto answered = std::find(seen->begin(), seen->end(), c.answered);
    ASSERT_NE(answered, seen->end());
    // The search ends at the answered point, so a point noted later counts as not found.
    for (const std::string& point : c.before)
      EXPECT_NE(std::find(seen->begin(), answered, point), answered) << point;
  }
}

// The store keeps a file open from one APPEND to the next; a file changed
// behind its back between them must not take the next chunk in the old one.
TEST(UploadDigestTest, AFileChangedBetweenAppendsIsNotWrittenThroughTheOldOne) {
  struct Case {
    const char* change;
    UploadOutcome outcome;  // of the APPEND after the change
    const char* after;      // the file once the next APPEND went through, "" if none may
  };
  for (const Case& c : {Case{"replaced", UploadOutcome::kIoError, "otherZ"},
                        Case{"removed", UploadOutcome::kMissing, ""}}) {
    SCOPED_TRACE(c.change);
    TempDir sandbox;
    const fs::path dir = sandbox.path() / "state";
    auto store = Own(dir);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->Upload("fw.bin", false, false, "abc").outcome, UploadOutcome::kOk);
    ASSERT_EQ(store->Upload("fw.bin", false, true, "def").outcome, UploadOutcome::kOk);
    const fs::path file = dir / "files" / "fw.bin";
    if (std::string(c.change) == "replaced") {
      // The rename puts another file with its own inode under the same name, while the file that
      // the store still has open loses its name. A chunk written there would be acknowledged and
      // then lost.
      WriteFile(dir / "other", "other");
      fs::rename(dir / "other", file);
    } else {
      fs::remove(file);
    }
    EXPECT_EQ(store->Upload("fw.bin", false, true, "ghi").outcome, c.outcome);
    if (*c.after != '\0') {
      // The refused chunk must be in neither form in the new file. The next APPEND then works on
      // that file, "other" plus "Z", so the refusal also made the store let go of the old one.
      EXPECT_EQ(Stored(dir, "fw.bin"), "other");
      EXPECT_EQ(store->Upload("fw.bin", false, true, "Z").outcome, UploadOutcome::kOk);
      EXPECT_EQ(Stored(dir, "fw.bin"), c.after);
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

// ---------------------------------------------------------------------------
// 4. The quota counts blocks, and the number of files is capped.

TEST(UploadQuotaTest, EveryFileCountsAtLeastOneBlock) {
  TempDir sandbox;
  {
    // The limits are bytes and number of files. 1024 bytes is less than one block, so even an
    // empty file does not fit.
    auto tiny = Own(sandbox.path() / "tiny", {1024, 1024});
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(tiny->Upload("empty", false, false, "").outcome, UploadOutcome::kOutOfSpace);
    EXPECT_FALSE(fs::exists(sandbox.path() / "tiny" / "files" / "empty"));
  }
  const fs::path dir = sandbox.path() / "state";
  // Room for three blocks and far more files than are used, so here the refusals can come only
  // from the quota in blocks.
  const StoreLimits limits{3 * 4096, 100};
  auto store = Own(dir, limits);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Upload("a", false, false, "").outcome, UploadOutcome::kOk);
  EXPECT_EQ(store->Upload("b", false, false, "").outcome, UploadOutcome::kOk);
  EXPECT_EQ(store->Upload("c", true, false, "x").outcome, UploadOutcome::kOk);
  EXPECT_EQ(store->used_bytes(), 3u * 4096);
  auto full = store->Upload("d", false, false, "");
  EXPECT_EQ(full.outcome, UploadOutcome::kOutOfSpace);
  EXPECT_NE(full.message.find("quota"), std::string::npos) << full.message;
  // A block holds 4096 bytes; one more takes a second block.
  EXPECT_EQ(store->Upload("a", false, false, std::string(4096, 'a')).outcome, UploadOutcome::kOk);
  // The file "a" fills its block exactly, and "b" and "c" hold the other two. One more byte would
  // need a fourth block.
  EXPECT_EQ(store->Upload("a", false, true, "b").outcome, UploadOutcome::kOutOfSpace);
  // A replacement is measured by what the files would take afterwards: two blocks for 4097 bytes
  // and one each for "b" and "c" make four. The 4096 bytes above were accepted with the quota
  // already full, since that kept the total at three.
  EXPECT_EQ(store->Upload("a", false, false, std::string(4097, 'a')).outcome,
            UploadOutcome::kOutOfSpace);
  EXPECT_EQ(Stored(dir, "a"), std::string(4096, 'a'));
  EXPECT_EQ(store->used_bytes(), 3u * 4096);
  store.reset();
  // Start-up counts the same way.
  store = Own(dir, limits);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->used_bytes(), 3u * 4096);
  EXPECT_EQ(store->used_files(), 3u);
}

TEST(UploadQuotaTest, TheNumberOfFilesIsCapped) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  // The byte quota is 1 GiB, so only the limit of three files can be reached.
  const StoreLimits limits{1 << 30, 3};
  auto store = Own(dir, limits);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Upload("a", false, false, "").outcome, UploadOutcome::kOk);
  EXPECT_EQ(store->Upload("b", false, false, "").outcome, UploadOutcome::kOk);
  EXPECT_EQ(store->Upload("m", true, false, "").outcome, UploadOutcome::kOk);
  // Both areas share one limit: with two files and one model stored, a new name is refused in
  // either.
  for (bool model : {false, true}) {
    auto refused = store->Upload("d", model, false, "");
    EXPECT_EQ(refused.outcome, UploadOutcome::kOutOfSpace);
    EXPECT_NE(refused.message.find("file count"), std::string::npos) << refused.message;
  }
  // Replacing an existing name adds no file and therefore works at the limit.
  EXPECT_EQ(store->Upload("a", false, false, "replaced").outcome, UploadOutcome::kOk);
  EXPECT_EQ(store->used_files(), 3u);
  EXPECT_FALSE(fs::exists(dir / "files" / "d"));
  store.reset();
  store = Own(dir, limits);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->used_files(), 3u);
  EXPECT_EQ(store->Upload("e", false, false, "").outcome, UploadOutcome::kOutOfSpace);
}

// ---------------------------------------------------------------------------
// 5. A storage read error is an error, never an empty block.

struct ReadCase {
  // name goes into the test name, rel is both the path to replace and the text the error has to
  // contain, and read is the operation expected to fail.
  const char* name;
  const char* rel;
  Touch read;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.rel; }

class ReadErrorTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadErrorTest, AFolderOrAFifoInPlaceOfTheFileFailsTheRead) {
  const ReadCase& c = GetParam();
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  Populate(dir);
  auto store = Own(dir);
  ASSERT_NE(store, nullptr);
  const fs::path at = dir / c.rel;
  // The fifo is tried besides the folder because opening one for reading normally blocks until a
  // writer comes. The store has to fail the read and not hang on it.
  for (bool fifo : {false, true}) {
    fs::remove_all(at);
    if (fifo)
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    else
      fs::create_directory(at);
    std::string seen, error;
    EXPECT_FALSE(c.read(*store, &seen, &error)) << (fifo ? "fifo" : "folder");
    EXPECT_NE(error.find(c.rel), std::string::npos) << error;
    EXPECT_TRUE(seen.empty()) << seen;
  }
  // Gone is not an error: the block was never written.
  fs::remove_all(at);
  std::string seen, error;
  EXPECT_TRUE(c.read(*store, &seen, &error)) << error;
  EXPECT_TRUE(seen.empty());
}

INSTANTIATE_TEST_SUITE_P(Files, ReadErrorTest,
                         ::testing::Values(ReadCase{"settings", "settings.json", kLoadSettings},
                                           ReadCase{"credentials", "credentials", kLoadCredentials},
                                           ReadCase{"key", "3des.key", kKeySize},
                                           ReadCase{"iic", "iic.bin", kReadIic},
                                           ReadCase{"prefs", "prefs.bin", kReadPrefs},
                                           ReadCase{"attr", "attrs/1-0", kReadAttr},
                                           ReadCase{"logo", "osd_logo", kReadLogo}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadErrorTest, AStartWithAFolderInPlaceOfAFileIsRefused) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  // Here the folder is in place before the first start, while the test above puts it there under
  // an open store. The start itself has to refuse it.
  fs::create_directories(dir / "iic.bin");
  std::string error;
  EXPECT_EQ(StateStore::Open(dir, Access::kOwn, {}, &error), nullptr);
  EXPECT_NE(error.find("iic.bin: it is a folder"), std::string::npos) << error;
}

// ---------------------------------------------------------------------------
// 6. The file size limit is a full disk, not a storage failure.

TEST(FileSizeLimitTest, AnUploadOverTheLimitAnswersOutOfSpaceAndChangesNothing) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  Populate(dir);
  const std::string big(20000, 'b');
  // Runs in a child because the limit applies to the whole process, and an unprivileged process
  // cannot raise its hard limit again. The tests that follow would inherit it.
  int code = InChild([&] {
    std::string error;
    auto store = StateStore::Open(dir, Access::kOwn, {}, &error);
    if (!store) return 10;
    ::signal(SIGXFSZ, SIG_IGN);
    // Set after the store has been opened. The data of 20000 bytes exceeds the 8192 allowed. As
    // SIGXFSZ is ignored, a write past the limit fails with EFBIG instead of ending the process.
    struct rlimit limit {
      8192, 8192
    };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
    // Each step returns a code of its own, so a failing test tells which step went wrong. A NEW
    // over an existing file, an APPEND and a NEW of a fresh name take different paths, and each
    // has to clean up after itself.
    if (store->Upload("fw.bin", false, false, big).outcome != UploadOutcome::kOutOfSpace) return 12;
    if (store->Upload("fw.bin", false, true, big).outcome != UploadOutcome::kOutOfSpace) return 13;
    if (store->Upload("new.bin", true, false, big).outcome != UploadOutcome::kOutOfSpace) return 14;
    if (store->WriteIic(big, &error) || error.find("file size limit") == std::string::npos)
      return 15;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Stored(dir, "fw.bin"), "firmware");
  EXPECT_FALSE(fs::exists(dir / "models" / "new.bin"));
  EXPECT_EQ(ReadWholeFile(dir / "iic.bin"), "iic");
  EXPECT_EQ(Names(dir / "tmp").size(), 0u);
  // The temporary files of block writes have a leading dot, so this finds what the failed WriteIic
  // might have left.
  std::set<std::string> leftovers;
  for (const std::string& name : Names(dir))
    if (name[0] == '.') leftovers.insert(name);
  EXPECT_TRUE(leftovers.empty());
}

// ---------------------------------------------------------------------------
// Many threads at once.

TEST(UploadConcurrencyTest, CallsForOneFileApplyInTurnAndOthersInParallel) {
  TempDir sandbox;
  const fs::path dir = sandbox.path() / "state";
  auto store = Own(dir);
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->Upload("shared", false, false, "").outcome, UploadOutcome::kOk);
  constexpr int kThreads = 6, kChunks = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The number is captured by value because the loop changes t while the threads run. The store
    // is shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      const std::string own = "own-" + std::to_string(t);
      std::string error;
      EXPECT_EQ(store->Upload(own, t % 2 == 1, false, "").outcome, UploadOutcome::kOk);
      for (int i = 0; i < kChunks; ++i) {
        // Odd threads write to the models area and even ones to the files area. The letters run
        // from a to o, so a lost or swapped chunk shows in the final text.
        EXPECT_EQ(store->Upload(own, t % 2 == 1, true, std::string(1, char('a' + i))).outcome,
                  UploadOutcome::kOk);
        EXPECT_EQ(store->Upload("shared", false, true, std::string(10, char('0' + t))).outcome,
                  UploadOutcome::kOk);
        EXPECT_TRUE(store->WriteAttr(t, 0, own, &error)) << error;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 6 threads times 15 chunks times 10 bytes is 900. Only the size is compared, because the order
  // in which the threads take turns is open; a chunk that overwrote another would make the file
  // shorter.
  EXPECT_EQ(Stored(dir, "shared").size(), std::size_t{kThreads * kChunks * 10});
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(Stored(dir, "own-" + std::to_string(t), t % 2 == 1), "abcdefghijklmno");
  // The running count, kept while the threads worked, must equal what the next start counts from
  // the disk.
  const std::uint64_t used = store->used_bytes();
  store.reset();
  store = Own(dir);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->used_bytes(), used);
  // Six files of the threads and the shared one make seven.
  EXPECT_EQ(store->used_files(), std::uint64_t{kThreads + 1});
}

}  // namespace
}  // namespace tessadon_test
