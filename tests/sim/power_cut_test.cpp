// Power cuts at every point of every durable change of the state folder:
// the state store's files, the uploads and their length records, the report
// queue. For each change: one armed run counts the points it has, then for
// every point a fresh folder, a cut there, a restore with each loss and a
// start on what is left. An acknowledged change must be there whole; one
// that was not may be there whole or not at all, never in part. The cut just
// after the acknowledgement shows that what was acknowledged is on disk.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "common/crypto/sha256.h"
#include "power_cut.h"
#include "sim/state/block_file.h"
#include "sim/state/state_store.h"

namespace tessadon_test {
namespace {

namespace fs = std::filesystem;
namespace pc = tessadon::test::power_cut;
using tessadon::tools::Credentials;
using tessadon::sim::ReportQueue;
using tessadon::sim::Settings;
using tessadon::sim::StateStore;
using tessadon::sim::UploadOutcome;

constexpr const char* kAbsent = "<absent>";
constexpr pc::Loss kLosses[] = {pc::Loss::kUnsyncedDropped, pc::Loss::kUnsyncedTorn,
                                pc::Loss::kNamesKept};

const char* LossName(pc::Loss loss) {
  switch (loss) {
    case pc::Loss::kUnsyncedDropped:
      return "unsynced dropped";
    case pc::Loss::kUnsyncedTorn:
      return "unsynced torn";
    case pc::Loss::kNamesKept:
      return "names kept";
  }
  return "?";
}

std::unique_ptr<StateStore> Own(const fs::path& dir) {
  std::string error;
  auto store = StateStore::Open(dir, StateStore::Access::kOwn, {}, &error);
  EXPECT_NE(store, nullptr) << error;
  return store;
}

// Durable changes in a row: the state before them (acknowledged, made
// without the layer), the changes, and the value they are about as the
// store reads it back.
struct Change {
  using Step = std::function<bool(StateStore&, ReportQueue* queue)>;
  const char* name;
  std::function<void(StateStore&)> setup;
  // Armed, one after the other; each true when the store acknowledged it.
  // `queue` is the report queue when uses_queue.
  std::vector<Step> steps;
  std::function<std::string(StateStore&)> read;
  // values[i]: the value once i steps were acknowledged.
  std::vector<std::string> values;
  bool uses_queue = false;
  // The store is opened (the layout made) armed too, on an empty folder.
  bool open_armed = false;
  // When set, a change that must apply on top of whatever the cut left,
  // adding `next_suffix` to the value.
  std::function<bool(StateStore&)> next;
  std::string next_suffix;
};

void PrintTo(const Change& change, std::ostream* os) { *os << change.name; }

std::string TestName(const ::testing::TestParamInfo<Change>& info) { return info.param.name; }

class PowerCut {
 public:
  explicit PowerCut(const Change& change)
      : change_(change), dir_(sandbox_.path() / "state"), journal_(sandbox_.path() / "journal") {}

  // The folder as the setup leaves it.
  void Fresh() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (change_.open_armed) {
      fs::create_directories(dir_);
      return;
    }
    auto store = Own(dir_);
    ASSERT_NE(store, nullptr);
    change_.setup(*store);
    ASSERT_EQ(change_.read(*store), change_.values.front());
  }

  // The steps in a child armed to cut at `cut_at` (0: never). The steps
  // acknowledged, and whether the cut ended the child.
  std::pair<std::size_t, bool> Armed(std::uint64_t cut_at) {
    int answers[2];
    if (::pipe(answers) != 0) return {0, false};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(answers[0]);
      if (change_.open_armed) pc::Arm({dir_, journal_, cut_at});
      std::string error;
      auto store = StateStore::Open(dir_, StateStore::Access::kOwn, {}, &error);
      std::unique_ptr<ReportQueue> queue;
      if (store && change_.uses_queue) queue = store->OpenReportQueue(1 << 20, &error);
      if (!store || (change_.uses_queue && !queue)) ::_exit(2);
      if (!change_.open_armed) pc::Arm({dir_, journal_, cut_at});
      for (const Change::Step& step : change_.steps) {
        if (!step(*store, queue.get()) || ::write(answers[1], "+", 1) != 1) ::_exit(1);
      }
      ::_exit(0);  // the power goes just after the last answer
    }
    ::close(answers[1]);
    std::size_t acknowledged = 0;
    char answer;
    while (::read(answers[0], &answer, 1) == 1) ++acknowledged;
    ::close(answers[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {acknowledged, WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL};
  }

  // After the cut: each loss in turn, and the start that must cope with it.
  void CheckEveryLoss(std::size_t acknowledged) {
    const std::vector<std::string>& values = change_.values;
    for (pc::Loss loss : kLosses) {
      SCOPED_TRACE(LossName(loss));
      std::string error;
      ASSERT_TRUE(pc::Restore(journal_, dir_, loss, &error)) << error;
      std::string value;
      {
        auto store = Own(dir_);
        ASSERT_NE(store, nullptr);
        value = change_.read(*store);
        if (acknowledged + 1 >= values.size()) {
          EXPECT_EQ(value, values.back()) << "an acknowledged change was lost";
        } else {
          EXPECT_TRUE(value == values[acknowledged] || value == values[acknowledged + 1])
              << "\"" << value << "\" after " << acknowledged
              << " acknowledged steps: neither what was acknowledged nor the next step whole";
        }
        if (!change_.next || value == kAbsent) continue;
        ASSERT_TRUE(change_.next(*store));
      }
      auto store = Own(dir_);
      ASSERT_NE(store, nullptr);
      EXPECT_EQ(change_.read(*store), value + change_.next_suffix) << "the store does not go on";
    }
  }

  void Run() {
    ASSERT_EQ(change_.values.size(), change_.steps.size() + 1);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    ASSERT_EQ(Armed(0), std::make_pair(change_.steps.size(), false)) << "a step was refused";
    const std::uint64_t points = pc::Operations(journal_);
    ASSERT_GT(points, 0u);
    for (std::uint64_t n = 1; n <= points + 1; ++n) {
      SCOPED_TRACE("cut at " + std::to_string(n) + " of " + std::to_string(points));
      ASSERT_NO_FATAL_FAILURE(Fresh());
      const bool after_answer = n > points;
      const auto [acknowledged, cut] = Armed(after_answer ? 0 : n);
      ASSERT_EQ(cut, !after_answer);
      ASSERT_NO_FATAL_FAILURE(CheckEveryLoss(acknowledged));
      if (::testing::Test::HasFailure()) return;  // one point is enough to read
    }
  }

 private:
  const Change& change_;
  TempDir sandbox_;
  const fs::path dir_, journal_;
};

// ---------------------------------------------------------------------------
// The state store's files.

Settings Booted(std::int64_t boots) {
  Settings settings;
  settings.boots = boots;
  return settings;
}

std::string SettingsRead(StateStore& store) {
  Settings settings;
  bool present = false;
  std::string error;
  if (!store.LoadSettings(&settings, &present, &error)) return "<unreadable: " + error + ">";
  return present ? tessadon::sim::SettingsToJson(settings).dump() : kAbsent;
}

Credentials UserWith(const char* password) {
  Credentials credentials;
  std::string error;
  EXPECT_TRUE(tessadon::tools::MakeCredentials("admin", password, 1, &credentials, &error)) << error;
  return credentials;
}

std::string CredentialsText(const Credentials& credentials) {
  std::string text, error;
  EXPECT_TRUE(tessadon::tools::CredentialsToText(credentials, &text, &error)) << error;
  return text;
}

std::string CredentialsRead(StateStore& store) {
  std::optional<Credentials> credentials;
  std::string error;
  if (!store.LoadCredentials(&credentials, &error)) return "<unreadable: " + error + ">";
  return credentials ? CredentialsText(*credentials) : kAbsent;
}

// A store read of (bytes, present).
template <typename ReadFn>
std::function<std::string(StateStore&)> BytesRead(ReadFn read) {
  return [read](StateStore& store) {
    std::string bytes, error;
    bool present = false;
    if (!read(store, &bytes, &present, &error)) return "<unreadable: " + error + ">";
    return present ? bytes : kAbsent;
  };
}

std::string AttrsRead(StateStore& store) {
  std::vector<tessadon::sim::StoredAttr> attrs;
  std::string error;
  if (!store.ListAttrs(&attrs, &error)) return "<unreadable: " + error + ">";
  std::string out;
  for (const auto& attr : attrs)
    out += std::to_string(attr.type) + "-" + std::to_string(attr.channel) + "=" + attr.bytes + ";";
  return out.empty() ? kAbsent : out;
}

std::string KeyRead(StateStore& store) {
  std::optional<std::size_t> size;
  std::string error;
  if (!store.KeySize(&size, &error)) return "<unreadable: " + error + ">";
  return size ? std::to_string(*size) + " bytes" : kAbsent;
}

// A write of the store: `setup` writes `before` (nothing when absent), the
// change writes `after`.
template <typename WriteFn>
Change Replaced(const char* name, WriteFn write, std::function<std::string(StateStore&)> read,
                std::string before, std::string after, std::string before_read = {},
                std::string after_read = {}) {
  Change change;
  change.name = name;
  change.setup = [write, before](StateStore& store) {
    std::string error;
    if (before != kAbsent) {
      EXPECT_TRUE(write(store, before, &error)) << error;
    }
  };
  change.steps = {[write, after](StateStore& store, ReportQueue*) {
    std::string error;
    return write(store, after, &error);
  }};
  change.read = std::move(read);
  change.values = {before_read.empty() ? before : before_read,
                   after_read.empty() ? after : after_read};
  return change;
}

std::vector<Change> StateStoreChanges() {
  const std::string old_settings = tessadon::sim::SettingsToJson(Booted(1)).dump();
  const std::string new_settings = tessadon::sim::SettingsToJson(Booted(2)).dump();
  const Credentials old_user = UserWith("old-password");
  const Credentials new_user = UserWith("new-password");
  return {
      Replaced(
          "Settings",
          [](StateStore& s, const std::string& json, std::string* error) {
            Settings settings;
            EXPECT_TRUE(tessadon::sim::SettingsFromJson(nlohmann::json::parse(json), &settings, error));
            return s.SaveSettings(settings, error);
          },
          SettingsRead, old_settings, new_settings),
      Replaced(
          "Credentials",
          [](StateStore& s, const std::string& text, std::string* error) {
            Credentials credentials;
            EXPECT_TRUE(tessadon::tools::CredentialsFromText(text, &credentials));
            return s.SaveCredentials(credentials, error);
          },
          CredentialsRead, CredentialsText(old_user), CredentialsText(new_user)),
      Replaced(
          "IicMemory",
          [](StateStore& s, const std::string& bytes, std::string* error) {
            return s.WriteIic(bytes, error);
          },
          BytesRead([](StateStore& s, std::string* b, bool* p, std::string* e) {
            return s.ReadIic(b, p, e);
          }),
          "old-iic-image", std::string(300, 'I')),
      Replaced(
          "Key",
          [](StateStore& s, const std::string& key, std::string* error) {
            return s.WriteKey(key, error);
          },
          KeyRead, std::string(16, 'k'), std::string(24, 'K'), "16 bytes", "24 bytes"),
      Replaced(
          "Prefs",
          [](StateStore& s, const std::string& encoded, std::string* error) {
            return s.WritePrefs(encoded, error);
          },
          [](StateStore& s) {
            std::string encoded, error;
            return s.ReadPrefs(&encoded, &error) ? encoded : "<unreadable: " + error + ">";
          },
          tessadon::sim::EncodePrefBlocks({{1, "old"}}),
          tessadon::sim::EncodePrefBlocks({{1, "new"}, {2, "more"}})),
      Replaced(
          "FirstAttribute",
          [](StateStore& s, const std::string& bytes, std::string* error) {
            return s.WriteAttr(3, 1, bytes, error);
          },
          AttrsRead, kAbsent, "attribute-block", "", "3-1=attribute-block;"),
      Replaced(
          "FirstLogo",
          [](StateStore& s, const std::string& stored, std::string* error) {
            return s.WriteLogo(stored, error);
          },
          BytesRead([](StateStore& s, std::string* b, bool* p, std::string* e) {
            return s.ReadLogo(b, p, e);
          }),
          kAbsent, "\x02" "BM-logo-bytes"),
  };
}

class StateStorePowerCutTest : public ::testing::TestWithParam<Change> {};

TEST_P(StateStorePowerCutTest, TheFileIsOldOrNewWholeAndNewOnceAcknowledged) {
  PowerCut(GetParam()).Run();
}

INSTANTIATE_TEST_SUITE_P(Files, StateStorePowerCutTest, ::testing::ValuesIn(StateStoreChanges()),
                         TestName);

// ---------------------------------------------------------------------------
// Uploads and their length records.

const std::string kFresh = "FRESH-NEW-CONTENT";
const std::string kChunk = "APPENDED-CHUNK-0123456789";

std::string Digest(const std::string& content) {
  return tessadon::tools::DigestBytes(tessadon::tools::Sha256(content));
}

std::function<std::string(StateStore&)> UploadRead(const char* name, bool model) {
  return [name, model](StateStore& store) {
    const fs::path path = store.path() / (model ? "models" : "files") / name;
    return fs::exists(path) ? ReadWholeFile(path) : kAbsent;
  };
}

Change::Step Uploading(const char* name, bool model, bool append, const std::string& content) {
  return [=](StateStore& store, ReportQueue*) {
    return store.Upload(name, model, append, content, Digest(content)).outcome == UploadOutcome::kOk;
  };
}

Change Upload(const char* test, const char* name, bool model, bool append,
              std::function<void(StateStore&)> setup, std::string content, std::string before) {
  Change change;
  change.name = test;
  change.setup = std::move(setup);
  change.steps = {Uploading(name, model, append, content)};
  change.read = UploadRead(name, model);
  change.values = {before, append ? before + content : content};
  change.next = [=](StateStore& store) {
    return store.Upload(name, model, true, "Z").outcome == UploadOutcome::kOk;
  };
  change.next_suffix = "Z";
  return change;
}

std::vector<Change> UploadChanges() {
  auto nothing = [](StateStore&) {};
  auto uploaded = [](const char* name, bool model, std::vector<std::string> pieces) {
    return [=](StateStore& store) {
      for (std::size_t i = 0; i < pieces.size(); ++i)
        EXPECT_EQ(store.Upload(name, model, i > 0, pieces[i]).outcome, UploadOutcome::kOk);
    };
  };
  // As an older store left it: a file without a length record.
  auto unrecorded = [](StateStore& store) {
    std::ofstream(store.path() / "files" / "legacy.bin", std::ios::binary) << "legacy";
  };
  std::vector<Change> changes = {
      Upload("NewFile", "fw.bin", false, false, nothing, kFresh, kAbsent),
      Upload("NewModel", "m.bin", true, false, nothing, kFresh, kAbsent),
      Upload("Replace", "fw.bin", false, false, uploaded("fw.bin", false, {"old-content"}),
             kFresh, "old-content"),
      Upload("Append", "fw.bin", false, true, uploaded("fw.bin", false, {"base-", "acked"}),
             kChunk, "base-acked"),
      Upload("AppendToAFileWithoutARecord", "legacy.bin", false, true, unrecorded, kChunk,
             "legacy"),
  };
  // A new name, then appends: the record made for the new file must last
  // too, or a later append cut short would have nothing to be cut back to.
  Change appends = Upload("NewThenAppends", "fw.bin", false, false, nothing, kFresh, kAbsent);
  appends.steps.push_back(Uploading("fw.bin", false, true, kChunk));
  appends.steps.push_back(Uploading("fw.bin", false, true, "MORE"));
  appends.values.push_back(kFresh + kChunk);
  appends.values.push_back(kFresh + kChunk + "MORE");
  changes.push_back(appends);
  return changes;
}

class UploadPowerCutTest : public ::testing::TestWithParam<Change> {};

TEST_P(UploadPowerCutTest, TheFileKeepsAnAcknowledgedLengthAndGoesOn) {
  PowerCut(GetParam()).Run();
}

INSTANTIATE_TEST_SUITE_P(Uploads, UploadPowerCutTest, ::testing::ValuesIn(UploadChanges()),
                         TestName);

// ---------------------------------------------------------------------------
// The report queue: a report is taken once Push returns (the snapshot's
// answer), and gone for good once Delivered returns (after SUCCESS).

std::string QueueRead(StateStore& store) {
  std::string error;
  auto queue = store.OpenReportQueue(1 << 20, &error);
  if (!queue) return "<unreadable: " + error + ">";
  std::string out, report;
  std::uint64_t id = 0;
  for (int i = 0; i < 8 && queue->Take(&id, &report); ++i) out += report + ";";
  return out.empty() ? kAbsent : out;
}

std::vector<Change> QueueChanges() {
  auto pushed = [](std::vector<std::string> reports) {
    return [=](StateStore& store) {
      std::string error;
      auto queue = store.OpenReportQueue(1 << 20, &error);
      ASSERT_NE(queue, nullptr) << error;
      for (const std::string& report : reports) EXPECT_TRUE(queue->Push(report, &error)) << error;
    };
  };
  Change push;
  push.name = "Push";
  push.setup = pushed({"first-report"});
  push.steps = {[](StateStore&, ReportQueue* queue) {
    std::string error;
    return queue->Push("second-report", &error);
  }};
  push.read = QueueRead;
  push.values = {"first-report;", "first-report;second-report;"};
  push.uses_queue = true;

  // The layout made on the first start must last for what goes into it.
  Change first = push;
  first.name = "FirstPushOnAFirstStart";
  first.open_armed = true;
  first.values = {kAbsent, "second-report;"};

  Change delivered;
  delivered.name = "Delivered";
  delivered.setup = pushed({"first-report", "second-report"});
  delivered.steps = {[](StateStore&, ReportQueue* queue) {
    std::uint64_t id = 0;
    std::string report;
    if (!queue->Take(&id, &report)) return false;
    queue->Delivered(id);
    return report == "first-report";
  }};
  delivered.read = QueueRead;
  delivered.values = {"first-report;second-report;", "second-report;"};
  delivered.uses_queue = true;
  return {push, first, delivered};
}

class ReportQueuePowerCutTest : public ::testing::TestWithParam<Change> {};

TEST_P(ReportQueuePowerCutTest, AReportIsQueuedWholeOrNotAtAllAndGoneOnceDelivered) {
  PowerCut(GetParam()).Run();
}

INSTANTIATE_TEST_SUITE_P(Reports, ReportQueuePowerCutTest, ::testing::ValuesIn(QueueChanges()),
                         TestName);

}  // namespace
}  // namespace tessadon_test
