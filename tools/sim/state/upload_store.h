// Uploaded files in the state folder: firmware and other files in files/,
// model resources in models/, each with its acknowledged length in
// lengths/files/NAME or lengths/models/NAME (length_record.h).
//
// Each chunk is hashed on one kept thread while it is written and synced,
// and its record (the new length and the SHA-256 the chunk was sent with)
// is written and synced on another at the same time: the record is only taken at
// start-up when the bytes it describes are there and hash to it, so a record
// of a chunk that then fails its check is never taken either. A NEW upload is written to tmp/ and
// renamed into place once both are synced; the record names the new file's
// inode. So the record always describes the file in place, or the slot beside
// it does, and start-up can cut every file back to its last acknowledged
// length.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/private_folder.h"
#include "sim/state/side_work.h"

namespace tessadon::sim {

struct RecordChoice;

enum class UploadOutcome {
  kOk,
  kOutOfSpace,  // over the quota or the file count, the disk full, the file size limit
  kMissing,     // APPEND to a file that does not exist
  kShaMismatch, // the content does not hash to the SHA-256 sent with it; nothing kept
  kIoError,
};

struct UploadResult {
  UploadOutcome outcome = UploadOutcome::kOk;
  std::string message;
};

struct UploadedFile {
  bool model = false;
  std::string name;
  std::uint64_t bytes = 0;
};

// Called at named points of an upload, so that a test can stop the process
// there. NEW: "new-after-data", "new-after-mismatch", "new-after-record" (the
// record written, nothing synced), "new-after-durable" (data and record
// synced), "new-after-rename", "new-after-folder-sync". APPEND:
// "append-after-baseline", "append-mid-data", "append-after-data",
// "append-after-data-sync", "append-after-mismatch", "append-after-durable";
// and "append-after-record" (written, not synced), "append-after-record-sync":
// with a digest sent, from a thread of their own at any time after
// "append-after-baseline" and before "append-after-mismatch" or
// "append-after-durable"; without one, after "append-after-data-sync".
using UploadHook = std::function<void(const char* point)>;

// What a file costs against the quota: its size in whole 4096-byte blocks,
// at least one block.
std::uint64_t ChargedBytes(std::uint64_t size);

class UploadStore {
 public:
  UploadStore(const tools::PrivateFolder& folder, std::uint64_t quota_bytes,
              std::uint64_t max_files);

  // At start, with the folders in place and tmp/ emptied: cuts every file
  // back to its acknowledged length, removes records of files that are gone,
  // and counts the files and the space they use.
  bool Recover(std::string* error);

  // `name` must already be a checked plain file name; `sha256` is the 32
  // digest bytes the content must hash to, or empty to take it as it is.
  // Calls for the same file are applied one at a time; calls for different
  // files run in parallel.
  UploadResult Apply(std::string_view name, bool model, bool append, std::string_view content,
                     std::string_view sha256 = {});

  // The regular files as they stand on disk, sorted by area and name; links
  // and other entries are left out.
  bool List(std::vector<UploadedFile>* files, std::string* error) const;

  std::uint64_t used_bytes() const;
  std::uint64_t used_files() const;

  // For tests only; set before the first upload.
  void set_hook(UploadHook hook) { hook_ = std::move(hook); }

 private:
  struct FileState {
    std::mutex mutex;
    bool loaded = false;
    bool exists = false;
    std::uint64_t length = 0;
    std::uint64_t inode = 0;
    // A slot other than free_slot records this file at this length.
    bool recorded = false;
    int free_slot = 0;  // a written slot (length_record.h)
    std::uint64_t next_sequence = 0;
    // Kept open from one APPEND to the next: the file at `inode` and its
    // record. Closed whenever the file may have changed hands.
    tools::Fd data;
    tools::Fd record;
  };

  std::shared_ptr<FileState> StateOf(bool model, std::string_view name);
  // Called with `state` locked after an upload to it: the files least
  // recently uploaded to close what they keep open, past a few.
  void KeepOpen(const std::shared_ptr<FileState>& state);
  bool LoadState(bool model, const std::string& name, FileState* state, UploadResult* failure);
  // Reads the record of a file as it stands on disk and chooses the length it
  // keeps; `state` is filled in as if the file held that length.
  bool Examine(bool model, const std::string& name, const tools::FolderEntry& entry,
               FileState* state, RecordChoice* choice, UploadResult* failure);
  bool TailMatches(const std::string& path, std::uint64_t offset, std::uint64_t bytes,
                   const std::string& sha256) const;
  bool Reserve(std::uint64_t release, std::uint64_t claim, bool new_file, UploadResult* refusal);
  void Unreserve(std::uint64_t release, std::uint64_t claim, bool new_file);
  // Writes the record into state->free_slot through state->record, moving
  // the sequence on, passes `written_point` (if any) and syncs it, with the
  // folder when the record file was made.
  bool WriteRecord(bool model, const std::string& name, std::uint64_t inode,
                   std::uint64_t length, std::uint64_t tail_bytes, const std::string& tail_sha256,
                   const char* written_point, FileState* state, UploadResult* failure);
  UploadResult Replace(bool model, const std::string& name, std::string_view content,
                       std::string_view sha256, FileState* state);
  // The last step of Replace: the synced temporary file renamed over `path`
  // and its folder synced, the state made the new file's. *renamed once the
  // temporary file is gone, whatever follows.
  UploadResult PutInPlace(bool model, const std::string& path, const std::string& temporary,
                          std::uint64_t length, std::uint64_t inode, int slot, tools::Fd fd,
                          FileState* state, bool* renamed);
  UploadResult Append(bool model, const std::string& name, std::string_view content,
                      std::string_view sha256, FileState* state);
  // The steps of Append: the file open and still the one the state speaks
  // of; a record of what an older store's file holds before it grows; the
  // chunk written at `at`.
  bool OpenToAppend(bool model, const std::string& name, FileState* state,
                    const UploadResult& missing, UploadResult* failure);
  bool RecordBaseline(bool model, const std::string& name, FileState* state,
                      UploadResult* failure);
  bool WriteChunk(int fd, std::string_view content, std::uint64_t at) const;
  bool RecoverArea(bool model, std::string* error);
  void Hook(const char* point) const {
    if (hook_ && point != nullptr) hook_(point);
  }

  const tools::PrivateFolder& folder_;
  const std::uint64_t quota_;
  const std::uint64_t max_files_;
  UploadHook hook_;
  // Two per upload in flight (hash, data sync); a few uploads at once.
  SideWork side_work_{8};

  mutable std::mutex space_mutex_;
  std::uint64_t used_ = 0;
  std::uint64_t files_ = 0;

  std::mutex states_mutex_;
  std::map<std::string, std::shared_ptr<FileState>, std::less<>> states_;

  std::mutex kept_mutex_;
  std::deque<std::shared_ptr<FileState>> kept_;  // the newest last
};

}  // namespace tessadon::sim
