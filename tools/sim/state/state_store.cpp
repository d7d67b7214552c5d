/*
 * Maps each kind of device state to a file or subfolder of one private folder and turns storage
 * errors into messages. Opening as the owner also prepares the folder: it makes the layout, checks
 * the known names, clears leftovers and recovers the uploads, all before the caller gets a store.
 * Opening for inspection skips that, and every later write is refused. Small state passes through
 * one pair of read and write helpers, while uploads and plate reports go to their own classes,
 * which work on the same open folder.
 */
#include "sim/state/state_store.h"

#include <cerrno>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/fs/private_folder.h"

namespace tessadon::sim {

using tools::DescribeFailure;
using tools::EntryKind;
using tools::FolderEntry;
using tools::FolderError;
using tools::NotAFileError;
using tools::PrivateFolder;

namespace {

namespace fs = std::filesystem;

// The owner creates the folder, keeps it to itself and locks it; `status`
// only looks.
const PrivateFolder::Options kOwnFolder = {true, PrivateFolder::Others::kRefuse, "lock", false,
                                           false, "state folder"};
// With no lock name, an inspection can run while an owner holds the folder, so files may change or
// vanish between two of its reads.
const PrivateFolder::Options kInspectedFolder = {false, PrivateFolder::Others::kIgnore, nullptr,
                                                 false, false, "state folder"};

constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kCredentialsFile = "credentials";
constexpr const char* kKeyFile = "3des.key";
constexpr const char* kIicFile = "iic.bin";
constexpr const char* kPrefsFile = "prefs.bin";
constexpr const char* kLogoFile = "osd_logo";
constexpr const char* kAttrsFolder = "attrs";

// The layout, parents before their children.
constexpr const char* kFolders[] = {"attrs",          "files", "models", "lengths", "lengths/files",
                                    "lengths/models", "tmp",   ReportQueue::kFolder};
// Prepare checks that each of these, if present, is a regular file. A name added to the layout
// belongs here too, or start-up will not check it.
constexpr const char* kFiles[] = {kSettingsFile, kCredentialsFile, kKeyFile,
                                  kIicFile,      kPrefsFile,       kLogoFile};

// Type 3 on channel 0 gives "3-0", and type -1 on channel 2 gives "-1-2".
std::string AttrName(int type, int channel) {
  return std::to_string(type) + "-" + std::to_string(channel);
}

// "TYPE-CHANNEL" exactly as AttrName writes it.
bool ParseAttrName(const std::string& name, int* type, int* channel) {
  // The search starts after a leading minus sign, so that "-1-2" splits at the second dash, index
  // 2, and not at its sign.
  std::size_t dash = name.find('-', name.size() > 0 && name[0] == '-' ? 1 : 0);
  if (dash == std::string::npos) return false;
  // std::stoi throws on text without digits and on numbers that do not fit an int. Both mean that
  // the name is not one of ours.
  try {
    std::size_t used = 0;
    int t = std::stoi(name.substr(0, dash), &used);
    // std::stoi stops quietly at the first character that is no digit: for "3x-1" it uses 1
    // character while the dash is at 2, so the name is refused.
    if (used != dash) return false;
    int c = std::stoi(name.substr(dash + 1), &used);
    // Writing the pair again and comparing refuses spellings std::stoi accepts, such as "03-1" or
    // "+3-1". Each pair thus has exactly one name, and a listed block is the one ReadAttr would
    // find.
    if (used != name.size() - dash - 1 || AttrName(t, c) != name) return false;
    *type = t;
    *channel = c;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The uploads member is built from *folder, so folder has to stay declared before it: members are
// initialised in declaration order and destroyed in reverse. The constructor's own pointer is
// already moved from by then.
struct StateStore::Impl {
  Impl(std::unique_ptr<PrivateFolder> opened, const StoreLimits& store_limits, bool owner)
      : folder(std::move(opened)),
        limits(store_limits),
        own(owner),
        uploads(*folder, store_limits.quota_bytes, store_limits.max_files) {}

  // A missing file is a success with *present false, so callers that care must look at the flag
  // and not only at the result.
  bool Read(std::string_view rel, std::string* bytes, bool* present, std::string* error) const {
    FolderError e;
    if (folder->ReadFile(rel, bytes, present, &e)) return true;
    *error = e.message;
    return false;
  }

  // The refusal comes before any file is touched. ReplaceFile puts a whole new content in place,
  // so callers pass the complete file and not a change to it.
  bool Write(std::string_view rel, std::string_view bytes, std::string* error) const {
    if (!own) {
      *error = "cannot write " + std::string(rel) + ": the state folder is open for reading only";
      return false;
    }
    FolderError e;
    if (folder->ReplaceFile(rel, bytes, &e)) return true;
    *error = e.message;
    return false;
  }

  // At start as the owner: the folders, no leftovers, uploads recovered.
  bool Prepare(std::string* error) {
    // The folders come first because the later steps empty, list and clean them. The first failure
    // ends the start, and Open then returns no store.
    FolderError e;
    for (const char* rel : kFolders)
      if (!folder->MakeFolder(rel, &e)) return Fail(e, error);
    for (const char* rel : kFiles) {
      FolderEntry entry;
      bool present = false;
      if (!folder->Stat(rel, &entry, &present, &e)) return Fail(e, error);
      // A missing file is fine, since nothing may have been stored yet. A folder, link or other
      // entry under a known name fails the start here rather than at some later read or write.
      if (present && entry.kind != EntryKind::kFile) {
        int code = NotAFileError(entry.kind);
        return Fail({code, DescribeFailure("use", rel, code)}, error);
      }
    }
    // Only the owner gets here, holding the lock, so whatever is in tmp belongs to an earlier run
    // and not to an upload in progress.
    if (!folder->Empty("tmp", &e) || !folder->RemoveLeftovers("", &e) ||
        !folder->RemoveLeftovers(kAttrsFolder, &e))
      return Fail(e, error);
    std::string recover_error;
    // Recover reports text without an error code, so EIO fills the code field. Fail passes on only
    // the message.
    if (!uploads.Recover(&recover_error)) return Fail({EIO, recover_error}, error);
    return true;
  }

  bool Fail(const FolderError& e, std::string* error) const {
    *error = folder->path().string() + ": " + e.message;
    return false;
  }

  std::unique_ptr<PrivateFolder> folder;
  const StoreLimits limits;
  const bool own;
  UploadStore uploads;
};

// Returns null with *error when the folder cannot be opened or, for the owner, prepared. On a
// failed Prepare the Impl is destroyed, and the opened folder with it.
std::unique_ptr<StateStore> StateStore::Open(const fs::path& dir, Access access,
                                             const StoreLimits& limits, std::string* error) {
  const bool own = access == Access::kOwn;
  auto folder = std::make_unique<PrivateFolder>();
  std::vector<std::string> warnings;
  const bool opened = folder->Open(dir, own ? kOwnFolder : kInspectedFolder, &warnings, error);
  // Logged before the result is checked, so that warnings are not lost when the open fails.
  for (const std::string& warning : warnings) spdlog::warn("{}", warning);
  if (!opened) return nullptr;
  auto impl = std::make_unique<Impl>(std::move(folder), limits, own);
  if (own && !impl->Prepare(error)) return nullptr;
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<StateStore>(new StateStore(std::move(impl)));
}

StateStore::StateStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
StateStore::~StateStore() = default;

const fs::path& StateStore::path() const { return impl_->folder->path(); }

bool StateStore::LoadSettings(Settings* settings, bool* present, std::string* error) const {
  std::string text;
  if (!impl_->Read(kSettingsFile, &text, present, error)) return false;
  if (!*present) return true;
  // The last argument turns exceptions off: bad text gives a discarded value, which is checked
  // next.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    *error = std::string(kSettingsFile) + " is not valid JSON";
    return false;
  }
  if (!SettingsFromJson(j, settings, error)) {
    *error = std::string(kSettingsFile) + ": " + *error;
    return false;
  }
  return true;
}

bool StateStore::SaveSettings(const Settings& settings, std::string* error) {
  std::string text;
  try {
    // dump throws when a string is not UTF-8. The text is complete before Write is called, so such
    // settings leave the stored file as it was.
    text = SettingsToJson(settings).dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    *error = "the settings hold text that is not UTF-8";
    return false;
  }
  return impl_->Write(kSettingsFile, text, error);
}

bool StateStore::LoadCredentials(std::optional<tools::Credentials>* credentials,
                                 std::string* error) const {
  std::string text;
  bool present = false;
  if (!impl_->Read(kCredentialsFile, &text, &present, error)) return false;
  if (!present) {
    credentials->reset();
    return true;
  }
  // Parsed into a local first, so a damaged file leaves the caller's credentials unchanged.
  tools::Credentials loaded;
  if (!tools::CredentialsFromText(text, &loaded)) {
    *error = std::string(kCredentialsFile) + " is not a valid credentials file";
    return false;
  }
  *credentials = std::move(loaded);
  return true;
}

bool StateStore::SaveCredentials(const tools::Credentials& credentials, std::string* error) {
  std::string text;
  // The text is written only if the conversion succeeded; a failure there leaves the stored file
  // alone.
  return tools::CredentialsToText(credentials, &text, error) &&
         impl_->Write(kCredentialsFile, text, error);
}

bool StateStore::ReadIic(std::string* bytes, std::string* error) const {
  bool present = false;
  return ReadIic(bytes, &present, error);
}

bool StateStore::ReadIic(std::string* bytes, bool* present, std::string* error) const {
  return impl_->Read(kIicFile, bytes, present, error);
}

bool StateStore::WriteIic(std::string_view bytes, std::string* error) {
  return impl_->Write(kIicFile, bytes, error);
}

bool StateStore::WriteKey(std::string_view key, std::string* error) {
  return impl_->Write(kKeyFile, key, error);
}

// Works from Stat alone and never opens the key file.
bool StateStore::KeySize(std::optional<std::size_t>* size, std::string* error) const {
  FolderEntry entry;
  bool present = false;
  FolderError e;
  if (!impl_->folder->Stat(kKeyFile, &entry, &present, &e)) {
    *error = e.message;
    return false;
  }
  // Stat succeeds on entries of any kind and only reports what it found, so the kind has to be
  // checked here before the size means anything.
  if (present && entry.kind != EntryKind::kFile) {
    *error = DescribeFailure("read", kKeyFile, NotAFileError(entry.kind));
    return false;
  }
  if (present)
    *size = static_cast<std::size_t>(entry.size);
  else
    size->reset();
  return true;
}

bool StateStore::ReadPrefs(std::string* encoded, std::string* error) const {
  bool present = false;
  return impl_->Read(kPrefsFile, encoded, &present, error);
}

bool StateStore::WritePrefs(std::string_view encoded, std::string* error) {
  return impl_->Write(kPrefsFile, encoded, error);
}

// Type 3 on channel 0 is read from attrs/3-0. The presence flag is dropped, so a block never
// written and one stored empty look the same to the caller.
bool StateStore::ReadAttr(int type, int channel, std::string* bytes, std::string* error) const {
  bool present = false;
  return impl_->Read(std::string(kAttrsFolder) + "/" + AttrName(type, channel), bytes, &present,
                     error);
}

bool StateStore::WriteAttr(int type, int channel, std::string_view bytes, std::string* error) {
  return impl_->Write(std::string(kAttrsFolder) + "/" + AttrName(type, channel), bytes, error);
}

bool StateStore::ListAttrs(std::vector<StoredAttr>* attrs, std::string* error) const {
  attrs->clear();
  std::vector<FolderEntry> entries;
  bool present = false;
  FolderError e;
  if (!impl_->folder->List(kAttrsFolder, &entries, &present, &e)) {
    *error = e.message;
    return false;
  }
  for (const FolderEntry& entry : entries) {
    StoredAttr attr;
    if (entry.kind != EntryKind::kFile || !ParseAttrName(entry.name, &attr.type, &attr.channel))
      continue;
    bool still_there = false;
    // One unreadable block fails the whole list, and *attrs then holds only the blocks read before
    // it.
    if (!impl_->Read(std::string(kAttrsFolder) + "/" + entry.name, &attr.bytes, &still_there,
                     error))
      return false;
    // A file can vanish between the listing and this read. It is then left out, not reported as an
    // empty block.
    if (still_there) attrs->push_back(std::move(attr));
  }
  return true;
}

bool StateStore::ReadLogo(std::string* stored, bool* present, std::string* error) const {
  return impl_->Read(kLogoFile, stored, present, error);
}

bool StateStore::WriteLogo(std::string_view stored, std::string* error) {
  return impl_->Write(kLogoFile, stored, error);
}

UploadResult StateStore::Upload(std::string_view name, bool model, bool append,
                                std::string_view content, std::string_view sha256) {
  // Uploads do not pass through Impl::Write, so they need this check of their own.
  if (!impl_->own) return {UploadOutcome::kIoError, "the state folder is open for reading only"};
  return impl_->uploads.Apply(name, model, append, content, sha256);
}

bool StateStore::ListUploads(std::vector<UploadedFile>* files, std::string* error) const {
  return impl_->uploads.List(files, error);
}

std::uint64_t StateStore::used_bytes() const { return impl_->uploads.used_bytes(); }
std::uint64_t StateStore::used_files() const { return impl_->uploads.used_files(); }
const StoreLimits& StateStore::limits() const { return impl_->limits; }

std::unique_ptr<ReportQueue> StateStore::OpenReportQueue(std::uint64_t max_bytes,
                                                         std::string* error) {
  // Checked before the queue is opened, as the queue works on the folder directly and not through
  // Impl::Write.
  if (!impl_->own) {
    *error = "the state folder is open for reading only";
    return nullptr;
  }
  return ReportQueue::Open(impl_->folder.get(), max_bytes, error);
}

bool StateStore::InspectReports(ReportCounts* counts, std::string* error) const {
  return ReportQueue::Inspect(*impl_->folder, counts, error);
}

void StateStore::set_upload_hook(UploadHook hook) { impl_->uploads.set_hook(std::move(hook)); }

}  // namespace tessadon::sim
