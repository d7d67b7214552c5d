/*
 * Stores uploads so that a restart can bring a file back to its last acknowledged length. Open
 * prepares the folders, empties tmp/ and counts the space in use, and has to finish before the
 * first Apply. Apply then finds the file's shared state, locks it, loads it from disk once and
 * hands over to Replace or Append. Both reserve quota first, sync the data next and write the
 * length record last, and give the reservation back if the data cannot be stored. The space count
 * has its own mutex, taken briefly while a file's state is locked.
 */
#include "sim/upload_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <spdlog/spdlog.h>

#include "common/file_io.h"
#include "sim/length_record.h"

namespace tessadon::sim {
namespace {

namespace fs = std::filesystem;

const char* AreaName(bool model) { return model ? "models" : "files"; }

// The area is part of the key, so a file and a model of the same name have separate states.
// Messages use the same text.
std::string Key(bool model, std::string_view name) {
  return std::string(AreaName(model)) + "/" + std::string(name);
}

bool IsFull(int err) { return err == ENOSPC || err == EDQUOT; }

// pwrite may take less than it was given, so the loop goes on from where it stopped: 10 bytes at
// offset 100 with 6 taken leaves 4 to write at 106. A false return leaves errno set by the failed
// write.
bool WriteAllAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

UploadResult Failure(int err, const std::string& what) {
  UploadResult result;
  result.outcome = IsFull(err) ? UploadOutcome::kOutOfSpace : UploadOutcome::kIoError;
  result.message = what + ": " + std::strerror(err);
  return result;
}

// Each thread has its own generator, so no lock is needed. The name need not be proven unique
// here, as Replace opens it with O_EXCL.
std::string TemporaryName() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return "upload-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

}  // namespace

// A folder that cannot be opened adds nothing, and an entry whose type or size cannot be read is
// left out. Within an area the order is whatever the directory gives.
std::vector<UploadedFile> ListUploads(const fs::path& state_dir) {
  std::vector<UploadedFile> files;
  for (bool model : {false, true}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state_dir / AreaName(model), ec)) {
      std::error_code entry_ec;
      if (!entry.is_regular_file(entry_ec)) continue;
      auto size = entry.file_size(entry_ec);
      if (entry_ec) continue;
      files.push_back({model, entry.path().filename().string(), size});
    }
  }
  return files;
}

fs::path UploadStore::AreaDir(bool model) const { return state_dir_ / AreaName(model); }

fs::path UploadStore::RecordPath(bool model, std::string_view name) const {
  return state_dir_ / "lengths" / AreaName(model) / std::string(name);
}

// Cuts a file only when its record names the same inode and a shorter length: with 4096 recorded
// and 6000 on disk it is cut to 4096, and 4096 is counted. With no readable record, or one for
// another inode, the file stays whole and counts in full. Adds to used_ without the lock, so no
// upload may be running.
bool UploadStore::RecoverArea(bool model, std::string* error) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(AreaDir(model), ec)) {
    std::string name = entry.path().filename().string();
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    LengthRecord record;
    if (ReadLengthRecord(RecordPath(model, name), &record) &&
        record.inode == static_cast<std::uint64_t>(st.st_ino) && record.length < size) {
      // An append that was never acknowledged: cut it off.
      int fd = ::open(entry.path().c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(record.length)) != 0 || ::fsync(fd) != 0) {
        *error = "cannot cut " + entry.path().string() + " back to its acknowledged length: " +
                 std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
      }
      ::close(fd);
      spdlog::info("{} cut back from {} to its acknowledged {} bytes", Key(model, name), size,
                   record.length);
      size = record.length;
    }
    used_ += size;
  }
  if (ec) {
    *error = "cannot list " + AreaDir(model).string() + ": " + ec.message();
    return false;
  }
  return true;
}

bool UploadStore::Open(const fs::path& state_dir, std::uint64_t quota, std::string* error) {
  state_dir_ = state_dir;
  quota_ = quota;
  // RecoverArea only adds to the count, so it has to start from zero.
  used_ = 0;
  for (const fs::path& dir : {AreaDir(false), AreaDir(true), state_dir_ / "lengths" / "files",
                              state_dir_ / "lengths" / "models", state_dir_ / "tmp"}) {
    if (!tools::MakeDirectories(dir, 0700, error)) return false;
  }
  // Leftovers of NEW uploads that never reached their rename.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state_dir_ / "tmp", ec)) {
    std::error_code remove_ec;
    fs::remove_all(entry.path(), remove_ec);
  }
  return RecoverArea(false, error) && RecoverArea(true, error);
}

std::uint64_t UploadStore::used_bytes() const {
  std::lock_guard<std::mutex> lock(space_mutex_);
  return used_;
}

// files_mutex_ guards just the map and is released on return; the caller locks the state itself,
// so a slow upload does not hold up uploads to other files.
std::shared_ptr<UploadStore::FileState> UploadStore::StateOf(bool model, std::string_view name) {
  std::lock_guard<std::mutex> lock(files_mutex_);
  std::string key = Key(model, name);
  auto it = files_.find(key);
  if (it == files_.end()) it = files_.emplace(key, std::make_shared<FileState>()).first;
  return it->second;
}

// Reads the disk on the first use of a file only; after that Replace and Append keep the state
// current. The next record has to be numbered after the one on disk: sequence 7 there gives 8
// here, and no readable record gives 0.
void UploadStore::LoadState(bool model, std::string_view name, FileState* state) {
  if (state->loaded) return;
  struct stat st {};
  fs::path path = AreaDir(model) / std::string(name);
  state->exists = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  state->length = state->exists ? static_cast<std::uint64_t>(st.st_size) : 0;
  LengthRecord record;
  state->sequence = ReadLengthRecord(RecordPath(model, name), &record) ? record.sequence + 1 : 0;
  state->loaded = true;
}

// Swaps `release` bytes for `claim` bytes in one locked step, or changes nothing and returns
// false. With a quota of 100 and 80 used, releasing 30 and claiming 40 leaves 50, which is within
// 100 - 40, so 90 are used. Testing claim > quota_ first keeps that subtraction from wrapping.
bool UploadStore::Reserve(std::uint64_t release, std::uint64_t claim) {
  std::lock_guard<std::mutex> lock(space_mutex_);
  std::uint64_t after = used_ - std::min(release, used_);
  if (claim > quota_ || after > quota_ - claim) return false;
  used_ = after + claim;
  return true;
}

// Undoes a Reserve made with the same two arguments: 90 used, less 40, plus 30, is 80 again.
void UploadStore::Unreserve(std::uint64_t release, std::uint64_t claim) {
  std::lock_guard<std::mutex> lock(space_mutex_);
  used_ = used_ - std::min(claim, used_) + release;
}

// Records state->length, so the caller sets the new length before the call. The sequence moves on
// only after success.
void UploadStore::Record(bool model, std::string_view name, std::uint64_t inode,
                         FileState* state, bool* ok, std::string* error) {
  LengthRecord record{state->sequence, inode, state->length};
  bool created = false;
  fs::path path = RecordPath(model, name);
  *ok = WriteLengthRecord(path, record, &created, error) &&
        (!created || tools::SyncDirectory(path.parent_path(), error));
  if (*ok) ++state->sequence;
}

UploadResult UploadStore::Apply(std::string_view name, bool model, bool append,
                                std::string_view content) {
  std::shared_ptr<FileState> state = StateOf(model, name);
  std::lock_guard<std::mutex> lock(state->mutex);
  LoadState(model, name, state.get());
  return append ? Append(model, name, content, state.get())
                : Replace(model, name, content, state.get());
}

UploadResult UploadStore::Replace(bool model, std::string_view name, std::string_view content,
                                  FileState* state) {
  // The old file's bytes are released in the same step, so a replacement needs room only for the
  // difference.
  std::uint64_t old_length = state->exists ? state->length : 0;
  if (!Reserve(old_length, content.size()))
    return {UploadOutcome::kOutOfSpace, "the storage quota has no room for " +
                                            std::to_string(content.size()) + " bytes"};
  fs::path temporary = state_dir_ / "tmp" / TemporaryName();
  fs::path target = AreaDir(model) / std::string(name);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  struct stat st {};
  // The data is synced before the rename, so that a crash cannot leave the final name on content
  // that never reached the disk. A rename keeps the inode, so the number taken here is the one to
  // record.
  bool ok = fd >= 0 && WriteAllAt(fd, content, 0) && ::fsync(fd) == 0 && ::fstat(fd, &st) == 0;
  // Saved at once, because the close below may change errno.
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    Unreserve(old_length, content.size());
    return Failure(err, "cannot write " + Key(model, name));
  }
  std::string error;
  if (!tools::SyncDirectory(AreaDir(model), &error)) {
    // The rename happened; only its lasting through a crash is in doubt.
    state->exists = true;
    // The new file is already in place, so its length and its reserved space stand although the
    // caller is told of an error.
    state->length = content.size();
    return {UploadOutcome::kIoError, error};
  }
  state->exists = true;
  state->length = content.size();
  bool recorded = false;
  Record(model, name, static_cast<std::uint64_t>(st.st_ino), state, &recorded, &error);
  // A stale record names the old inode, which the next start ignores, so a
  // failure here loses nothing.
  if (!recorded) spdlog::warn("{}: {}", Key(model, name), error);
  return {};
}

UploadResult UploadStore::Append(bool model, std::string_view name, std::string_view content,
                                 FileState* state) {
  if (!state->exists)
    return {UploadOutcome::kMissing, Key(model, name) + " does not exist; start it with NEW"};
  if (!Reserve(0, content.size()))
    return {UploadOutcome::kOutOfSpace, "the storage quota has no room for " +
                                            std::to_string(content.size()) + " more bytes"};
  fs::path path = AreaDir(model) / std::string(name);
  // The final path component may not be a link; O_NOFOLLOW makes the open fail on one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    Unreserve(0, content.size());
    if (err == ENOENT) {
      state->exists = false;
      return {UploadOutcome::kMissing, Key(model, name) + " does not exist; start it with NEW"};
    }
    return Failure(err, "cannot open " + Key(model, name));
  }
  const std::uint64_t before = state->length;
  struct stat st {};
  // The chunk goes to the acknowledged length, not to the file's end, and is synced before its
  // record is written. A crash between the two leaves a record shorter than the file, which the
  // next start cuts back; a record written first could claim bytes that never arrived.
  bool ok = ::fstat(fd, &st) == 0 && WriteAllAt(fd, content, static_cast<off_t>(before)) &&
            ::fdatasync(fd) == 0;
  int err = errno;
  std::string error;
  if (ok) {
    state->length = before + content.size();
    Record(model, name, static_cast<std::uint64_t>(st.st_ino), state, &ok, &error);
    // The length goes back too, so that the next append writes at the same offset.
    if (!ok) state->length = before;
  } else {
    error = std::string("cannot append to ") + Key(model, name) + ": " + std::strerror(err);
  }
  if (!ok) {
    // Nothing was acknowledged: put the file back as it was.
    if (::ftruncate(fd, static_cast<off_t>(before)) != 0 || ::fsync(fd) != 0)
      spdlog::error("{}: cannot cut back after a failed append", Key(model, name));
    ::close(fd);
    // Only this chunk's claim is returned; the bytes from before it stay counted.
    Unreserve(0, content.size());
    UploadResult result;
    result.outcome = IsFull(err) ? UploadOutcome::kOutOfSpace : UploadOutcome::kIoError;
    result.message = error;
    return result;
  }
  ::close(fd);
  return {};
}

}  // namespace tessadon::sim
