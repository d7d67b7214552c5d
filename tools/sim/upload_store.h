// Uploaded files under the state folder: firmware and other files in files/,
// model resources in models/. A NEW upload replaces a file atomically; an
// APPEND extends it, and the acknowledged length of every file is recorded
// so that a crash in the middle of an append is cut back on the next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessadon::sim {

enum class UploadOutcome {
  kOk,
  kOutOfSpace,  // over the quota, or the disk is full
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

// The files as they stand on disk, for reports.
std::vector<UploadedFile> ListUploads(const std::filesystem::path& state_dir);

class UploadStore {
 public:
  // Makes the folders, removes leftovers of interrupted NEW uploads, cuts
  // every file back to its acknowledged length and sums up the space used.
  bool Open(const std::filesystem::path& state_dir, std::uint64_t quota, std::string* error);

  // `name` must already be a checked plain file name. Calls for the same file
  // are applied one at a time; calls for different files run in parallel.
  UploadResult Apply(std::string_view name, bool model, bool append, std::string_view content);

  std::uint64_t used_bytes() const;
  std::uint64_t quota_bytes() const { return quota_; }

 private:
  struct FileState {
    std::mutex mutex;
    bool loaded = false;
    bool exists = false;
    std::uint64_t length = 0;
    std::uint64_t sequence = 0;
  };

  std::filesystem::path AreaDir(bool model) const;
  std::filesystem::path RecordPath(bool model, std::string_view name) const;
  std::shared_ptr<FileState> StateOf(bool model, std::string_view name);
  void LoadState(bool model, std::string_view name, FileState* state);
  bool Reserve(std::uint64_t release, std::uint64_t claim);
  void Unreserve(std::uint64_t release, std::uint64_t claim);
  UploadResult Replace(bool model, std::string_view name, std::string_view content,
                       FileState* state);
  UploadResult Append(bool model, std::string_view name, std::string_view content,
                      FileState* state);
  void Record(bool model, std::string_view name, std::uint64_t inode, FileState* state,
              bool* ok, std::string* error);
  bool RecoverArea(bool model, std::string* error);

  std::filesystem::path state_dir_;
  std::uint64_t quota_ = 0;

  mutable std::mutex space_mutex_;
  std::uint64_t used_ = 0;

  std::mutex files_mutex_;
  std::map<std::string, std::shared_ptr<FileState>, std::less<>> files_;
};

}  // namespace tessadon::sim
