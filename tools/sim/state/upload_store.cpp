#include "sim/state/upload_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <set>

#include <spdlog/spdlog.h>

#include "common/fs/file_io.h"
#include "common/crypto/sha256.h"
#include "sim/state/length_record.h"

namespace tessadon::sim {

using tools::DescribeFailure;
using tools::EntryKind;
using tools::Fd;
using tools::FolderEntry;
using tools::FolderError;
using tools::NotAFileError;
using tools::PrivateFolder;

namespace {

constexpr std::uint64_t kBlockBytes = 4096;

const char* AreaName(bool model) { return model ? "models" : "files"; }

std::string FilePath(bool model, std::string_view name) {
  return std::string(AreaName(model)) + "/" + std::string(name);
}

std::string RecordPath(bool model, std::string_view name) {
  return std::string("lengths/") + AreaName(model) + "/" + std::string(name);
}

std::string TemporaryPath() {
  static std::atomic<std::uint64_t> counter{0};
  return "tmp/upload-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

bool IsFull(int code) { return code == ENOSPC || code == EDQUOT || code == EFBIG; }

UploadResult Failure(const FolderError& e) {
  return {IsFull(e.code) ? UploadOutcome::kOutOfSpace : UploadOutcome::kIoError, e.message};
}

UploadResult Failure(std::string_view action, std::string_view rel, int code) {
  return Failure(FolderError{code, DescribeFailure(action, rel, code)});
}

UploadResult Mismatch() {
  return {UploadOutcome::kShaMismatch, "the SHA-256 of the content does not match"};
}

// Hashing and syncing run beside the writer; where no thread can be had,
// they run when their result is needed, one after the other.
constexpr std::launch kAside = std::launch::async | std::launch::deferred;

}  // namespace

std::uint64_t ChargedBytes(std::uint64_t size) {
  std::uint64_t blocks = size / kBlockBytes + (size % kBlockBytes != 0 ? 1 : 0);
  return std::max<std::uint64_t>(blocks, 1) * kBlockBytes;
}

UploadStore::UploadStore(const PrivateFolder& folder, std::uint64_t quota_bytes,
                         std::uint64_t max_files)
    : folder_(folder), quota_(quota_bytes), max_files_(max_files) {}

bool UploadStore::TailMatches(const std::string& path, std::uint64_t offset, std::uint64_t bytes,
                              const std::string& sha256) const {
  Fd fd;
  FolderError e;
  if (!folder_.OpenFile(path, O_RDONLY, &fd, &e)) return false;
  tools::Sha256Stream tail;
  std::string piece;
  while (bytes > 0) {
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 20)));
    const ssize_t n = ::pread(fd.get(), piece.data(), piece.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    tail.Update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
    bytes -= static_cast<std::uint64_t>(n);
  }
  return tools::DigestBytes(tail.Finish()) == sha256;
}

bool UploadStore::Examine(bool model, const std::string& name, const FolderEntry& entry,
                          FileState* state, RecordChoice* choice, UploadResult* failure) {
  const std::string path = FilePath(model, name);
  std::string sidecar;
  bool recorded = false;
  FolderError e;
  if (!folder_.ReadFile(RecordPath(model, name), &sidecar, &recorded, &e)) {
    *failure = Failure(e);
    return false;
  }
  const LengthSlots slots = DecodeLengthSlots(sidecar);
  *choice = ChooseRecord(slots, entry.inode, entry.size,
                         [&](std::uint64_t offset, std::uint64_t bytes, const std::string& sha256) {
                           return TailMatches(path, offset, bytes, sha256);
                         });
  state->exists = true;
  state->length = choice->length;
  state->inode = entry.inode;
  state->recorded = choice->verified;
  // Never overwrite the slot that speaks of the file in place.
  state->free_slot = SlotToWrite(slots, choice->verified ? choice->slot : -1);
  state->next_sequence = NextSequence(slots);
  state->loaded = true;
  return true;
}

bool UploadStore::RecoverArea(bool model, std::string* error) {
  std::vector<FolderEntry> entries;
  bool present = false;
  FolderError e;
  if (!folder_.List(AreaName(model), &entries, &present, &e)) {
    *error = e.message;
    return false;
  }
  std::set<std::string> files;
  for (const FolderEntry& entry : entries) {
    const std::string path = FilePath(model, entry.name);
    if (entry.kind != EntryKind::kFile) {
      spdlog::warn("{}: ignored", DescribeFailure("use", path, NotAFileError(entry.kind)));
      continue;
    }
    files.insert(entry.name);
    std::uint64_t size = entry.size;
    auto state = std::make_shared<FileState>();
    RecordChoice choice;
    UploadResult failure;
    if (!Examine(model, entry.name, entry, state.get(), &choice, &failure)) {
      spdlog::warn("{}; {} is not cut back", failure.message, path);
    } else {
      if (choice.records > 0 && !choice.verified) {
        // Neither record matches the bytes: damaged or changed by someone
        // else. Keep what is there, less what was never recorded.
        spdlog::warn("{}: no length record matches its content; kept at {} of its {} bytes", path,
                     choice.length, size);
      }
      if (choice.length < size) {
        // An append that was never acknowledged: cut it off.
        Fd fd;
        FolderError open_error;
        if (!folder_.OpenFile(path, O_WRONLY, &fd, &open_error)) {
          *error = open_error.message;
          return false;
        }
        if (::ftruncate(fd.get(), static_cast<off_t>(choice.length)) != 0 ||
            ::fsync(fd.get()) != 0) {
          *error = DescribeFailure("cut back to its acknowledged length", path, errno);
          return false;
        }
        spdlog::info("{} cut back from {} to its acknowledged {} bytes", path, size,
                     choice.length);
        size = choice.length;
      }
      std::lock_guard<std::mutex> lock(states_mutex_);
      states_[path] = state;
    }
    used_ += ChargedBytes(size);
    ++files_;
  }
  // Records of files that never took their name, or are gone.
  const std::string records = std::string("lengths/") + AreaName(model);
  if (!folder_.List(records, &entries, &present, &e)) {
    *error = e.message;
    return false;
  }
  for (const FolderEntry& entry : entries) {
    if (entry.kind == EntryKind::kFolder || files.count(entry.name) != 0) continue;
    if (!folder_.Remove(records + "/" + entry.name, &e)) spdlog::warn("{}", e.message);
  }
  return true;
}

bool UploadStore::Recover(std::string* error) {
  std::lock_guard<std::mutex> lock(space_mutex_);
  used_ = 0;
  files_ = 0;
  return RecoverArea(false, error) && RecoverArea(true, error);
}

bool UploadStore::List(std::vector<UploadedFile>* files, std::string* error) const {
  files->clear();
  for (bool model : {false, true}) {
    std::vector<FolderEntry> entries;
    bool present = false;
    FolderError e;
    if (!folder_.List(AreaName(model), &entries, &present, &e)) {
      *error = e.message;
      return false;
    }
    for (const FolderEntry& entry : entries)
      if (entry.kind == EntryKind::kFile) files->push_back({model, entry.name, entry.size});
  }
  return true;
}

std::uint64_t UploadStore::used_bytes() const {
  std::lock_guard<std::mutex> lock(space_mutex_);
  return used_;
}

std::uint64_t UploadStore::used_files() const {
  std::lock_guard<std::mutex> lock(space_mutex_);
  return files_;
}

std::shared_ptr<UploadStore::FileState> UploadStore::StateOf(bool model, std::string_view name) {
  std::lock_guard<std::mutex> lock(states_mutex_);
  std::string key = FilePath(model, name);
  auto it = states_.find(key);
  if (it == states_.end()) it = states_.emplace(key, std::make_shared<FileState>()).first;
  return it->second;
}

bool UploadStore::LoadState(bool model, const std::string& name, FileState* state,
                            UploadResult* failure) {
  if (state->loaded) return true;
  const std::string path = FilePath(model, name);
  FolderEntry entry;
  bool present = false;
  FolderError e;
  if (!folder_.Stat(path, &entry, &present, &e)) {
    *failure = Failure(e);
    return false;
  }
  if (present && entry.kind != EntryKind::kFile) {
    *failure = Failure("use", path, NotAFileError(entry.kind));
    return false;
  }
  if (!present) entry = FolderEntry{};
  RecordChoice choice;
  if (!Examine(model, name, entry, state, &choice, failure)) return false;
  state->exists = present;
  // What is in place is the baseline; a record of less is not its own.
  state->length = entry.size;
  state->recorded = present && choice.verified && choice.length == entry.size;
  return true;
}

bool UploadStore::Reserve(std::uint64_t release, std::uint64_t claim, bool new_file,
                          UploadResult* refusal) {
  std::lock_guard<std::mutex> lock(space_mutex_);
  if (new_file && files_ >= max_files_) {
    *refusal = {UploadOutcome::kOutOfSpace, "the upload file count limit of " +
                                                std::to_string(max_files_) + " files is reached"};
    return false;
  }
  std::uint64_t after = used_ - std::min(release, used_);
  if (claim > quota_ || after > quota_ - claim) {
    *refusal = {UploadOutcome::kOutOfSpace,
                "the storage quota of " + std::to_string(quota_) + " bytes has no room for " +
                    std::to_string(claim - std::min(claim, release)) +
                    " more bytes (files count in whole 4096-byte blocks)"};
    return false;
  }
  used_ = after + claim;
  if (new_file) ++files_;
  return true;
}

void UploadStore::Unreserve(std::uint64_t release, std::uint64_t claim, bool new_file) {
  std::lock_guard<std::mutex> lock(space_mutex_);
  used_ = used_ - std::min(claim, used_) + release;
  if (new_file && files_ > 0) --files_;
}

struct UploadStore::PendingRecord {
  Fd fd;
  bool created = false;
};

bool UploadStore::WriteRecordSlot(bool model, const std::string& name, std::uint64_t inode,
                                  std::uint64_t length, std::string_view tail,
                                  const std::string& tail_sha256, FileState* state,
                                  PendingRecord* pending, UploadResult* failure) {
  const std::string path = RecordPath(model, name);
  // The sequence moves on whatever happens: a slot written in vain is never
  // taken for a later one.
  LengthRecord record{state->next_sequence++, inode, length, tail.size(), tail_sha256};
  FolderError e;
  if (!folder_.OpenFile(path, O_WRONLY, &pending->fd, &e)) {
    pending->created =
        e.code == ENOENT && folder_.OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, &pending->fd, &e);
    if (!pending->created) {
      *failure = Failure(e);
      return false;
    }
  }
  if (!tools::WriteAllAt(pending->fd.get(), EncodeLengthSlot(record),
                         SlotOffset(state->free_slot))) {
    *failure = Failure("record the length in", path, errno);
    return false;
  }
  return true;
}

bool UploadStore::SyncRecord(bool model, const std::string& name, PendingRecord* pending,
                             UploadResult* failure) {
  if (::fdatasync(pending->fd.get()) != 0) {
    *failure = Failure("record the length in", RecordPath(model, name), errno);
    return false;
  }
  FolderError e;
  if (pending->created && !folder_.Sync(std::string("lengths/") + AreaName(model), &e)) {
    *failure = Failure(e);
    return false;
  }
  return true;
}

UploadResult UploadStore::Apply(std::string_view name_view, bool model, bool append,
                                std::string_view content, std::string_view sha256) {
  const std::string name(name_view);
  std::shared_ptr<FileState> state = StateOf(model, name);
  std::lock_guard<std::mutex> lock(state->mutex);
  UploadResult failure;
  if (!LoadState(model, name, state.get(), &failure)) return failure;
  return append ? Append(model, name, content, sha256, state.get())
                : Replace(model, name, content, sha256, state.get());
}

UploadResult UploadStore::Replace(bool model, const std::string& name, std::string_view content,
                                  std::string_view sha256, FileState* state) {
  const std::string path = FilePath(model, name);
  const bool new_file = !state->exists;
  const std::uint64_t release = state->exists ? ChargedBytes(state->length) : 0;
  const std::uint64_t claim = ChargedBytes(content.size());
  UploadResult result;
  if (!Reserve(release, claim, new_file, &result)) return result;
  auto give_up = [&](UploadResult why, const std::string& temporary) {
    FolderError ignored;
    if (!temporary.empty()) folder_.Remove(temporary, &ignored);
    Unreserve(release, claim, new_file);
    return why;
  };

  const std::string temporary = TemporaryPath();
  Fd fd;
  FolderError e;
  if (!folder_.OpenFile(temporary, O_WRONLY | O_CREAT | O_EXCL, &fd, &e))
    return give_up(Failure(e), "");
  auto digest = std::async(kAside, [content] { return tools::DigestBytes(tools::Sha256(content)); });
  struct stat st {};
  if (!tools::WriteAllAt(fd.get(), content, 0) || ::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    digest.wait();
    return give_up(Failure("write", path, err), temporary);
  }
  Hook("new-after-data");
  auto data_synced = std::async(kAside, [&] { return ::fsync(fd.get()) == 0 ? 0 : errno; });
  const std::string actual = digest.get();
  if (!sha256.empty() && actual != sha256) {
    Hook("new-after-mismatch");
    data_synced.wait();
    return give_up(Mismatch(), temporary);
  }

  // The record of the new file goes into a slot other than the one of the
  // file in place: a crash after the rename finds it, one before leaves the
  // old one in force.
  const int slot = state->free_slot;
  const std::uint64_t inode = static_cast<std::uint64_t>(st.st_ino);
  PendingRecord pending;
  bool recorded =
      WriteRecordSlot(model, name, inode, content.size(), content, actual, state, &pending, &result);
  if (recorded) Hook("new-after-record");
  recorded = recorded && SyncRecord(model, name, &pending, &result);
  const int data_error = data_synced.get();
  if (!recorded) return give_up(result, temporary);
  if (data_error != 0) return give_up(Failure("write", path, data_error), temporary);
  fd = Fd();
  Hook("new-after-durable");

  FolderEntry existing;
  bool present = false;
  if (!folder_.Stat(path, &existing, &present, &e)) return give_up(Failure(e), temporary);
  if (present && existing.kind != EntryKind::kFile)
    return give_up(Failure("replace", path, NotAFileError(existing.kind)), temporary);
  if (!folder_.Rename(temporary, path, &e)) return give_up(Failure(e), temporary);
  Hook("new-after-rename");

  state->exists = true;
  state->length = content.size();
  state->inode = inode;
  state->recorded = true;
  state->free_slot = SlotToWrite({}, slot);
  if (!folder_.Sync(AreaName(model), &e)) {
    // The rename happened; only its lasting through a crash is in doubt.
    return Failure(e);
  }
  Hook("new-after-folder-sync");
  return {};
}

bool UploadStore::OpenToAppend(bool model, const std::string& name, FileState* state,
                               const UploadResult& missing, Fd* fd, UploadResult* failure) {
  const std::string path = FilePath(model, name);
  FolderError e;
  if (!folder_.OpenFile(path, O_WRONLY, fd, &e)) {
    if (e.code != ENOENT) {
      *failure = Failure(e);
      return false;
    }
    state->loaded = false;
    *failure = missing;
    return false;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    *failure = Failure("use", path, errno);
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_ino) != state->inode) {
    // Replaced behind the store's back: what is there now is the baseline.
    state->loaded = false;
    *failure = {UploadOutcome::kIoError, path + " was replaced by another program; try again"};
    return false;
  }
  return true;
}

bool UploadStore::RecordBaseline(bool model, const std::string& name, FileState* state,
                                 UploadResult* failure) {
  // A file without a record of its own (from an older store): record what
  // it holds before adding to it, so that a crash can cut back to it. An
  // empty tail: its length is all there is to check.
  PendingRecord pending;
  if (!WriteRecordSlot(model, name, state->inode, state->length, {},
                       tools::DigestBytes(tools::Sha256({})), state, &pending, failure) ||
      !SyncRecord(model, name, &pending, failure))
    return false;
  state->recorded = true;
  state->free_slot = SlotToWrite({}, state->free_slot);
  Hook("append-after-baseline");
  return true;
}

bool UploadStore::WriteChunk(int fd, std::string_view content, std::uint64_t at) const {
  // In two writes, so that a crash can come between them.
  const std::size_t half = content.size() / 2;
  if (!tools::WriteAllAt(fd, content.substr(0, half), static_cast<off_t>(at))) return false;
  Hook("append-mid-data");
  return tools::WriteAllAt(fd, content.substr(half), static_cast<off_t>(at + half));
}

UploadResult UploadStore::Append(bool model, const std::string& name, std::string_view content,
                                 std::string_view sha256, FileState* state) {
  const std::string path = FilePath(model, name);
  const UploadResult missing{UploadOutcome::kMissing, path + " does not exist; start it with NEW"};
  if (!state->exists) return missing;
  const std::uint64_t before = state->length;
  const std::uint64_t release = ChargedBytes(before);
  const std::uint64_t claim = ChargedBytes(before + content.size());
  UploadResult result;
  if (!Reserve(release, claim, false, &result)) return result;

  Fd fd;
  if (!OpenToAppend(model, name, state, missing, &fd, &result) ||
      (!state->recorded && !RecordBaseline(model, name, state, &result))) {
    Unreserve(release, claim, false);
    return result;
  }

  // Nothing of the chunk is acknowledged: put the file back as it was.
  auto cut_back = [&](UploadResult why) {
    if (::ftruncate(fd.get(), static_cast<off_t>(before)) != 0 || ::fsync(fd.get()) != 0)
      spdlog::error("{}: cannot cut back after a failed append", path);
    Unreserve(release, claim, false);
    return why;
  };
  auto digest = std::async(kAside, [content] { return tools::DigestBytes(tools::Sha256(content)); });
  if (!WriteChunk(fd.get(), content, before)) {
    const int err = errno;
    digest.wait();
    return cut_back(Failure("append to", path, err));
  }
  Hook("append-after-data");
  auto data_synced = std::async(kAside, [&] {
    if (::fdatasync(fd.get()) != 0) return errno;
    Hook("append-after-data-sync");
    return 0;
  });
  const std::string actual = digest.get();
  if (!sha256.empty() && actual != sha256) {
    Hook("append-after-mismatch");
    data_synced.wait();
    return cut_back(Mismatch());
  }

  const int slot = state->free_slot;
  PendingRecord pending;
  bool recorded = WriteRecordSlot(model, name, state->inode, before + content.size(), content,
                                  actual, state, &pending, &result);
  if (recorded) Hook("append-after-record");
  recorded = recorded && SyncRecord(model, name, &pending, &result);
  if (recorded) Hook("append-after-record-sync");
  const int data_error = data_synced.get();
  if (!recorded) return cut_back(result);
  if (data_error != 0) return cut_back(Failure("append to", path, data_error));
  state->length = before + content.size();
  state->free_slot = SlotToWrite({}, slot);
  Hook("append-after-durable");
  return {};
}

}  // namespace tessadon::sim
