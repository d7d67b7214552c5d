/*
 * Stores uploaded files so that a crash leaves each one at a length that was acknowledged. A new
 * file is written under a temporary name and renamed into place; a chunk is added to the existing
 * file and cut off again if anything fails. Either way a length record with a digest of the new
 * bytes reaches the disk before success is returned, and Recover uses these records at start to
 * cut files back. A mutex per file puts uploads of the same file in sequence, while separate
 * mutexes guard the space counters, the map of states and the list of open descriptors.
 */
#include "sim/state/upload_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// The record file has the upload's own name in a parallel folder, so either one can be found from
// the other. RecoverArea relies on this to spot records without a file.
std::string RecordPath(bool model, std::string_view name) {
  return std::string("lengths/") + AreaName(model) + "/" + std::string(name);
}

// The counter keeps parallel uploads of one process apart, and the process id sets them off from
// another's: process 812 starts with tmp/upload-812-0. The caller opens with O_EXCL, so a clash
// would fail and not overwrite.
std::string TemporaryPath() {
  static std::atomic<std::uint64_t> counter{0};
  return "tmp/upload-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// A full disk, a disk quota and a file size limit are all reported to the client as lack of space;
// other codes become I/O errors.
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

}  // namespace

// Rounds up to whole blocks, with at least one, so that even empty files use up quota: 0 and 4096
// bytes are both charged 4096, and 4097 bytes 8192.
std::uint64_t ChargedBytes(std::uint64_t size) {
  std::uint64_t blocks = size / kBlockBytes + (size % kBlockBytes != 0 ? 1 : 0);
  return std::max<std::uint64_t>(blocks, 1) * kBlockBytes;
}

UploadStore::UploadStore(const PrivateFolder& folder, std::uint64_t quota_bytes,
                         std::uint64_t max_files)
    : folder_(folder), quota_(quota_bytes), max_files_(max_files) {}

// Hashes the given range of the file in pieces of at most 1 MiB and compares it with the recorded
// digest. Any failure to open or read counts as no match. With zero bytes it hashes nothing, so a
// baseline record from RecordBaseline matches on its digest alone.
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
    // Zero means that the file ends before the range does, so the record promises more than is
    // there.
    if (n <= 0) return false;
    tail.Update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
    bytes -= static_cast<std::uint64_t>(n);
  }
  return tools::DigestBytes(tail.Finish()) == sha256;
}

// Reads the length record of a file, lets ChooseRecord pick the slot that fits the inode, size and
// tail, and fills the state from it. It assumes the file exists; LoadState corrects the fields
// where that or the recorded length does not hold.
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
  // Continues the numbering found on disk, so that a record written now counts as newer than those
  // already there.
  state->next_sequence = NextSequence(slots);
  state->loaded = true;
  return true;
}

// Goes through one area: cuts each file back to its recorded length, counts it against the limits,
// then removes records that have no file. Recover holds space_mutex_ around it, which is why the
// counters change here without a lock.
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
    // An unreadable record does not stop the start. The file keeps its size and is still charged
    // below, but gets no state here, so the first upload to it examines it again.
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
        // A failed cut does stop the start, because going on would present bytes that were never
        // acknowledged as part of the file.
        if (!folder_.OpenFile(path, O_WRONLY, &fd, &open_error)) {
          *error = open_error.message;
          return false;
        }
        // The sync makes the cut last, so that the removed bytes cannot come back after another
        // crash.
        if (::ftruncate(fd.get(), static_cast<off_t>(choice.length)) != 0 ||
            ::fsync(fd.get()) != 0) {
          *error = DescribeFailure("cut back to its acknowledged length", path, errno);
          return false;
        }
        spdlog::info("{} cut back from {} to its acknowledged {} bytes", path, size,
                     choice.length);
        // The quota must count the size after the cut: a file of 5000 bytes cut back to 4096 is
        // charged one block, not two.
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
    // Replace writes the record before the rename, so a crash in between leaves a record whose
    // file never appeared. A failed removal only warns, since an upload of that name can still
    // work with the old record file.
    if (entry.kind == EntryKind::kFolder || files.count(entry.name) != 0) continue;
    if (!folder_.Remove(records + "/" + entry.name, &e)) spdlog::warn("{}", e.message);
  }
  return true;
}

bool UploadStore::Recover(std::string* error) {
  // Held for the whole recovery, while RecoverArea takes states_mutex_ inside it. Code that needs
  // both must take them in this order.
  std::lock_guard<std::mutex> lock(space_mutex_);
  used_ = 0;
  files_ = 0;
  return RecoverArea(false, error) && RecoverArea(true, error);
}

// Reads the folders and not the states in memory, so it also works in a store that never ran
// Recover. The sizes are those on disk and can include part of a chunk still being appended.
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

// Finds or creates the state for a path. A new one is not yet loaded, and LoadState fills it under
// the file's own mutex. The shared pointer keeps it usable after states_mutex_ is released.
std::shared_ptr<UploadStore::FileState> UploadStore::StateOf(bool model, std::string_view name) {
  std::lock_guard<std::mutex> lock(states_mutex_);
  std::string key = FilePath(model, name);
  auto it = states_.find(key);
  if (it == states_.end()) it = states_.emplace(key, std::make_shared<FileState>()).first;
  return it->second;
}

// Keeps the descriptors of recently used files open for the next chunk, oldest at the front, and
// closes those beyond four. The caller must hold the mutex of the state it passes.
void UploadStore::KeepOpen(const std::shared_ptr<FileState>& state) {
  constexpr std::size_t kKeptFiles = 4;
  std::lock_guard<std::mutex> lock(kept_mutex_);
  // Removing the state before adding it moves a known file to the end instead of listing it twice.
  kept_.erase(std::remove(kept_.begin(), kept_.end(), state), kept_.end());
  if (state->data.ok() || state->record.ok()) kept_.push_back(state);
  // A file busy with an upload of its own keeps its descriptors; only ever
  // tried, never waited for, as its upload may be waiting for this lock.
  for (std::size_t tries = kept_.size(); kept_.size() > kKeptFiles && tries > 0; --tries) {
    std::shared_ptr<FileState> oldest = kept_.front();
    kept_.pop_front();
    std::unique_lock<std::mutex> busy;
    // The passed state is skipped because its mutex is already held by this thread, and try_lock
    // on a std::mutex one already owns is undefined. The empty lock then counts as busy and sends
    // it to the back.
    if (oldest != state) busy = std::unique_lock<std::mutex>(oldest->mutex, std::try_to_lock);
    // A busy file goes to the back and the next one is tried. The tries counter stops this after
    // one pass, so the list may stay above four while many files are in use.
    if (!busy.owns_lock()) {
      kept_.push_back(std::move(oldest));
      continue;
    }
    // Closing is harmless to later uploads: OpenToAppend and WriteRecord open the files again when
    // their descriptor is not valid.
    oldest->data = Fd();
    oldest->record = Fd();
  }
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
  // Examine runs for a missing file as well, because an old record file may still exist and its
  // slots decide where to write and which sequence number comes next.
  if (!present) entry = FolderEntry{};
  RecordChoice choice;
  if (!Examine(model, name, entry, state, &choice, failure)) return false;
  state->exists = present;
  // What is in place is the baseline; a record of less is not its own.
  state->length = entry.size;
  // A record that covers only part of the file does not count. With 5000 bytes in place and a
  // record of 4096, recorded is false, and the first append writes a baseline of 5000 before
  // adding anything.
  state->recorded = present && choice.verified && choice.length == entry.size;
  return true;
}

// Swaps the old charge of a file for its new one in a single step under the lock, so that parallel
// uploads cannot both take the last space. A refusal changes nothing.
bool UploadStore::Reserve(std::uint64_t release, std::uint64_t claim, bool new_file,
                          UploadResult* refusal) {
  std::lock_guard<std::mutex> lock(space_mutex_);
  if (new_file && files_ >= max_files_) {
    *refusal = {UploadOutcome::kOutOfSpace, "the upload file count limit of " +
                                                std::to_string(max_files_) + " files is reached"};
    return false;
  }
  // The smaller of the two is subtracted so that the unsigned count cannot wrap below zero.
  std::uint64_t after = used_ - std::min(release, used_);
  // Compared by subtraction, since adding the claim could overflow. With a quota of 12288, 8192
  // used, 4096 released and 8192 claimed, after is 4096 and quota_ - claim is 4096: it just fits,
  // and used_ becomes 12288.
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

// Takes back a successful Reserve and must get the same three values. In the example there, 12288
// - 8192 + 4096 gives 8192 again.
void UploadStore::Unreserve(std::uint64_t release, std::uint64_t claim, bool new_file) {
  std::lock_guard<std::mutex> lock(space_mutex_);
  used_ = used_ - std::min(claim, used_) + release;
  if (new_file && files_ > 0) --files_;
}

// Writes one record into the state's free slot and syncs it. It does not move free_slot: the
// caller does so once the record is in force, so after a failed upload the next one overwrites the
// same slot.
bool UploadStore::WriteRecord(bool model, const std::string& name, std::uint64_t inode,
                              std::uint64_t length, std::uint64_t tail_bytes,
                              const std::string& tail_sha256, const char* written_point,
                              FileState* state, UploadResult* failure) {
  const std::string path = RecordPath(model, name);
  // The sequence moves on whatever happens: a slot written in vain is never
  // taken for a later one.
  LengthRecord record{state->next_sequence++, inode, length, tail_bytes, tail_sha256};
  bool created = false;
  FolderError e;
  if (!state->record.ok() && !folder_.OpenFile(path, O_WRONLY, &state->record, &e)) {
    // Only a missing record file is created; other open errors are returned. The flag is kept
    // because a new file also needs its folder synced.
    created =
        e.code == ENOENT && folder_.OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, &state->record, &e);
    if (!created) {
      *failure = Failure(e);
      return false;
    }
  }
  auto fail = [&](UploadResult why) {
    // Reopened next time: the file in place may not be the one kept open.
    state->record = Fd();
    *failure = std::move(why);
    return false;
  };
  // Only the bytes of the free slot are written, so a crash in the middle of this cannot damage
  // the record that speaks for the file in place.
  if (!tools::WriteAllAt(state->record.get(), EncodeLengthSlot(record),
                         SlotOffset(state->free_slot)))
    return fail(Failure("record the length in", path, errno));
  Hook(written_point);
  if (::fdatasync(state->record.get()) != 0)
    return fail(Failure("record the length in", path, errno));
  // Syncing a new file does not make its name last. Without the folder sync, a crash could lose
  // the whole record file although its data had been written.
  if (created && !folder_.Sync(std::string("lengths/") + AreaName(model), &e))
    return fail(Failure(e));
  return true;
}

UploadResult UploadStore::Apply(std::string_view name_view, bool model, bool append,
                                std::string_view content, std::string_view sha256) {
  const std::string name(name_view);
  std::shared_ptr<FileState> state = StateOf(model, name);
  // Held for the entire upload, hashing and disk syncs included. Everything below may therefore
  // use the state without a lock of its own.
  std::lock_guard<std::mutex> lock(state->mutex);
  UploadResult failure;
  if (!LoadState(model, name, state.get(), &failure)) return failure;
  UploadResult result = append ? Append(model, name, content, sha256, state.get())
                               : Replace(model, name, content, sha256, state.get());
  KeepOpen(state);
  return result;
}

// Writes the content to a temporary file, records its length and renames it over the old one.
// Hashing and syncing run beside the writing to save time, so each exit has to wait for the tasks
// already started.
UploadResult UploadStore::Replace(bool model, const std::string& name, std::string_view content,
                                  std::string_view sha256, FileState* state) {
  const std::string path = FilePath(model, name);
  const bool new_file = !state->exists;
  // The old file's charge is given back in the same step as the new one is claimed: replacing 5000
  // bytes with 3000 releases 8192 and claims 4096.
  const std::uint64_t release = state->exists ? ChargedBytes(state->length) : 0;
  const std::uint64_t claim = ChargedBytes(content.size());
  UploadResult result;
  if (!Reserve(release, claim, new_file, &result)) return result;
  // The file in place is about to change hands, whatever happens next.
  state->data = Fd();
  auto give_up = [&](UploadResult why, const std::string& temporary) {
    FolderError ignored;
    if (!temporary.empty()) folder_.Remove(temporary, &ignored);
    // Every way out after Reserve and before the rename comes through here, or the space would
    // stay claimed for a file that was never stored.
    Unreserve(release, claim, new_file);
    return why;
  };

  const std::string temporary = TemporaryPath();
  Fd fd;
  FolderError e;
  if (!folder_.OpenFile(temporary, O_WRONLY | O_CREAT | O_EXCL, &fd, &e))
    return give_up(Failure(e), "");
  auto digest = side_work_.Run([content] { return tools::DigestBytes(tools::Sha256(content)); });
  struct stat st {};
  if (!tools::WriteAllAt(fd.get(), content, 0) || ::fstat(fd.get(), &st) != 0) {
    // Saved at once, because waiting for the digest may change errno. The wait itself is needed as
    // the task still reads the caller's content.
    const int err = errno;
    digest.wait();
    return give_up(Failure("write", path, err), temporary);
  }
  Hook("new-after-data");
  // The task refers to the local fd, so from here on no path may return, or move the descriptor,
  // before this future is finished.
  auto data_synced = side_work_.Run([&fd] { return ::fsync(fd.get()) == 0 ? 0 : errno; });

  // The record of the new file goes into a slot other than the one of the
  // file in place: a crash after the rename finds it, one before leaves the
  // old one in force. With a digest sent, it is recorded while the content
  // is hashed: a record whose tail does not hash to it is never taken.
  const int slot = state->free_slot;
  // A rename keeps the inode, so a record written now already identifies the file under its final
  // name.
  const std::uint64_t inode = static_cast<std::uint64_t>(st.st_ino);
  bool recorded = true;
  if (!sha256.empty()) {
    recorded = WriteRecord(model, name, inode, content.size(), content.size(), std::string(sha256),
                           "new-after-record", state, &result);
  }
  const std::string actual = digest.get();
  // The record written with the expected digest stays behind, but it names the temporary file's
  // inode and free_slot has not moved, so the next upload writes over it.
  if (!sha256.empty() && actual != sha256) {
    Hook("new-after-mismatch");
    data_synced.wait();
    return give_up(Mismatch(), temporary);
  }
  if (sha256.empty()) {
    recorded = WriteRecord(model, name, inode, content.size(), content.size(), actual,
                           "new-after-record", state, &result);
  }
  // Collected before recorded is checked, so that the sync task is done with fd on both paths.
  const int data_error = data_synced.get();
  if (!recorded) return give_up(result, temporary);
  if (data_error != 0) return give_up(Failure("write", path, data_error), temporary);
  Hook("new-after-durable");

  bool renamed = false;
  result = PutInPlace(model, path, temporary, content.size(), inode, slot, std::move(fd), state,
                      &renamed);
  // After the rename the new file is in place even if the result is a failure, so its space stays
  // claimed and there is no temporary file left to remove.
  return renamed ? result : give_up(result, temporary);
}

// Takes over the descriptor and sets *renamed as soon as the rename succeeds, which tells Replace
// whether it may still undo the upload.
UploadResult UploadStore::PutInPlace(bool model, const std::string& path,
                                     const std::string& temporary, std::uint64_t length,
                                     std::uint64_t inode, int slot, Fd fd, FileState* state,
                                     bool* renamed) {
  FolderEntry existing;
  bool present = false;
  FolderError e;
  // A rename would silently replace a link or other special entry of this name, so the kind is
  // checked first.
  if (!folder_.Stat(path, &existing, &present, &e)) return Failure(e);
  if (present && existing.kind != EntryKind::kFile)
    return Failure("replace", path, NotAFileError(existing.kind));
  if (!folder_.Rename(temporary, path, &e)) return Failure(e);
  *renamed = true;
  Hook("new-after-rename");

  state->exists = true;
  state->length = length;
  state->inode = inode;
  state->recorded = true;
  // The slot just used now speaks for the file in place, so the next record must go into a
  // different one.
  state->free_slot = SlotToWrite({}, slot);
  // The next APPEND writes through this descriptor: it is the file in place.
  state->data = std::move(fd);
  if (!folder_.Sync(AreaName(model), &e)) {
    // The rename happened; only its lasting through a crash is in doubt.
    return Failure(e);
  }
  Hook("new-after-folder-sync");
  return {};
}

// Makes sure that state->data is open on the very file the state describes, checking by inode.
// Where the file is gone or is another one, loaded is cleared, so that the next upload reads the
// disk afresh through LoadState.
bool UploadStore::OpenToAppend(bool model, const std::string& name, FileState* state,
                               const UploadResult& missing, UploadResult* failure) {
  const std::string path = FilePath(model, name);
  // Whether the name still holds the file the state speaks of, open or not.
  FolderEntry entry;
  bool present = false;
  FolderError e;
  if (!folder_.Stat(path, &entry, &present, &e)) {
    *failure = Failure(e);
    return false;
  }
  if (!present) {
    state->data = Fd();
    state->loaded = false;
    *failure = missing;
    return false;
  }
  if (entry.kind != EntryKind::kFile) {
    state->data = Fd();
    state->loaded = false;
    *failure = Failure("use", path, NotAFileError(entry.kind));
    return false;
  }
  if (entry.inode != state->inode) {
    // Replaced behind the store's back: what is there now is the baseline.
    state->data = Fd();
    state->loaded = false;
    *failure = {UploadOutcome::kIoError, path + " was replaced by another program; try again"};
    return false;
  }
  // The inode matched, so a descriptor kept from an earlier upload still refers to the file under
  // this name.
  if (state->data.ok()) return true;
  if (!folder_.OpenFile(path, O_WRONLY, &state->data, &e)) {
    if (e.code == ENOENT) {
      state->loaded = false;
      *failure = missing;
    } else {
      *failure = Failure(e);
    }
    return false;
  }
  struct stat st {};
  // The name could have changed hands between Stat and the open, so the inode is checked once more
  // on the descriptor itself.
  if (::fstat(state->data.get(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_ino) != state->inode) {
    state->data = Fd();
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
  if (!WriteRecord(model, name, state->inode, state->length, 0,
                   tools::DigestBytes(tools::Sha256({})), nullptr, state, failure))
    return false;
  state->recorded = true;
  // Moved before the chunk is recorded: Append's own record must not overwrite the baseline, which
  // is what a crash during the append falls back to.
  state->free_slot = SlotToWrite({}, state->free_slot);
  Hook("append-after-baseline");
  return true;
}

// Five bytes at offset 100 are written as 2 bytes at 100 and 3 at 102. A single byte makes the
// first write empty.
bool UploadStore::WriteChunk(int fd, std::string_view content, std::uint64_t at) const {
  // In two writes, so that a crash can come between them.
  const std::size_t half = content.size() / 2;
  if (!tools::WriteAllAt(fd, content.substr(0, half), static_cast<off_t>(at))) return false;
  Hook("append-mid-data");
  return tools::WriteAllAt(fd, content.substr(half), static_cast<off_t>(at + half));
}

// Adds a chunk at the end of the acknowledged length. The state's length and slot change only once
// data and record are both on disk; until then any failure cuts the file back and returns the
// space.
UploadResult UploadStore::Append(bool model, const std::string& name, std::string_view content,
                                 std::string_view sha256, FileState* state) {
  const std::string path = FilePath(model, name);
  const UploadResult missing{UploadOutcome::kMissing, path + " does not exist; start it with NEW"};
  if (!state->exists) return missing;
  const std::uint64_t before = state->length;
  const std::uint64_t release = ChargedBytes(before);
  // The whole file is charged anew, since a chunk may fit into the last block. Adding 4000 bytes
  // to 5000 releases 8192 and claims 12288, while adding 1000 claims nothing more.
  const std::uint64_t claim = ChargedBytes(before + content.size());
  UploadResult result;
  if (!Reserve(release, claim, false, &result)) return result;

  if (!OpenToAppend(model, name, state, missing, &result) ||
      (!state->recorded && !RecordBaseline(model, name, state, &result))) {
    Unreserve(release, claim, false);
    return result;
  }
  const int fd = state->data.get();

  // Nothing of the chunk is acknowledged: put the file back as it was.
  auto cut_back = [&](UploadResult why) {
    // The cut is synced as well, so that the rejected bytes do not reappear after a crash.
    if (::ftruncate(fd, static_cast<off_t>(before)) != 0 || ::fsync(fd) != 0) {
      spdlog::error("{}: cannot cut back after a failed append", path);
      state->data = Fd();
    }
    Unreserve(release, claim, false);
    return why;
  };
  auto digest = side_work_.Run([content] { return tools::DigestBytes(tools::Sha256(content)); });
  // With a digest sent, the record is written and synced beside the data
  // and the hashing: start-up takes it only when the tail hashes to it,
  // which neither a chunk that never reached the disk nor one that fails
  // its check does.
  const int slot = state->free_slot;
  const std::uint64_t length = before + content.size();
  UploadResult record_failure;
  auto record = [&](const std::string& tail_sha256) {
    if (!WriteRecord(model, name, state->inode, length, content.size(), tail_sha256,
                     "append-after-record", state, &record_failure))
      return false;
    Hook("append-after-record-sync");
    return true;
  };
  std::future<bool> recorded_aside;
  // Without a digest from the client the future stays invalid, and the record has to wait until
  // the content is hashed.
  if (!sha256.empty())
    recorded_aside = side_work_.Run([&record, tail = std::string(sha256)] { return record(tail); });
  // Both tasks use the content or locals of this call, so they must finish before any return. The
  // record task also changes the state, which cut_back may touch.
  auto wait_aside = [&] {
    digest.wait();
    if (recorded_aside.valid()) recorded_aside.wait();
  };
  if (!WriteChunk(fd, content, before)) {
    const int err = errno;
    wait_aside();
    return cut_back(Failure("append to", path, err));
  }
  Hook("append-after-data");
  const int data_error = ::fdatasync(fd) == 0 ? 0 : errno;
  if (data_error == 0) Hook("append-after-data-sync");
  const std::string actual = digest.get();
  // An invalid future counts as recorded for now; the case without a sent digest sets the real
  // value below.
  bool recorded = !recorded_aside.valid() || recorded_aside.get();
  if (!sha256.empty() && actual != sha256) {
    Hook("append-after-mismatch");
    return cut_back(Mismatch());
  }
  // The data sync has been tried and the digest is known by now, so this record is written on the
  // calling thread.
  if (sha256.empty()) recorded = record(actual);
  if (!recorded) return cut_back(record_failure);
  if (data_error != 0) return cut_back(Failure("append to", path, data_error));
  // From here the chunk belongs to the file: the next append starts at this length, and a later
  // failure cuts back to it and no further.
  state->length = length;
  state->free_slot = SlotToWrite({}, slot);
  Hook("append-after-durable");
  return {};
}

}  // namespace tessadon::sim
