// Uploaded files in the state folder: firmware and other files in files/,
// model resources in models/, each with its acknowledged length in
// lengths/files/NAME or lengths/models/NAME (length_record.h).
//
// A NEW upload is written to tmp/, its length record (naming the new file's
// inode) is written and synced, and only then is it renamed into place; an
// APPEND writes and syncs the data, then records the new length. So the
// record always describes the file in place, or the slot beside it does, and
// start-up can cut every file back to its last acknowledged length.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessadon::sim {

class StateFolder;

enum class UploadOutcome {
  kOk,
  kOutOfSpace,  // over the quota or the file count, the disk full, the file size limit
  kMissing,     // APPEND to a file that does not exist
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

// Called at named points of an upload ("new-after-data", "new-after-record",
// "new-after-rename", "new-after-sync", "append-after-baseline",
// "append-mid-data", "append-after-data", "append-after-sync",
// "append-after-record"), so that a test can stop the process there.
using UploadHook = std::function<void(const char* point)>;

// What a file costs against the quota: its size in whole 4096-byte blocks,
// at least one block.
std::uint64_t ChargedBytes(std::uint64_t size);

class UploadStore {
 public:
  UploadStore(const StateFolder& folder, std::uint64_t quota_bytes, std::uint64_t max_files);

  // At start, with the folders in place and tmp/ emptied: cuts every file
  // back to its acknowledged length, removes records of files that are gone,
  // and counts the files and the space they use.
  bool Recover(std::string* error);

  // `name` must already be a checked plain file name. Calls for the same file
  // are applied one at a time; calls for different files run in parallel.
  UploadResult Apply(std::string_view name, bool model, bool append, std::string_view content);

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
    // The slot beside free_slot records this file at this length.
    bool recorded = false;
    int free_slot = 0;
    std::uint64_t next_sequence = 0;
  };

  std::shared_ptr<FileState> StateOf(bool model, std::string_view name);
  bool LoadState(bool model, const std::string& name, FileState* state, UploadResult* failure);
  bool Reserve(std::uint64_t release, std::uint64_t claim, bool new_file, UploadResult* refusal);
  void Unreserve(std::uint64_t release, std::uint64_t claim, bool new_file);
  bool WriteRecord(bool model, const std::string& name, std::uint64_t inode, std::uint64_t length,
                   FileState* state, UploadResult* failure);
  UploadResult Replace(bool model, const std::string& name, std::string_view content,
                       FileState* state);
  UploadResult Append(bool model, const std::string& name, std::string_view content,
                      FileState* state);
  bool RecoverArea(bool model, std::string* error);
  void Hook(const char* point) const {
    if (hook_) hook_(point);
  }

  const StateFolder& folder_;
  const std::uint64_t quota_;
  const std::uint64_t max_files_;
  UploadHook hook_;

  mutable std::mutex space_mutex_;
  std::uint64_t used_ = 0;
  std::uint64_t files_ = 0;

  std::mutex states_mutex_;
  std::map<std::string, std::shared_ptr<FileState>, std::less<>> states_;
};

}  // namespace tessadon::sim
