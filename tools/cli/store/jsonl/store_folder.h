// The folder of the report store, held open: every file in it is reached
// relative to the folder's descriptor, created for the owner alone, and no
// symbolic link in it is ever followed. Plate numbers and pictures of cars
// are nobody else's business.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessadon::cli {

class StoreFolder {
 public:
  StoreFolder() = default;
  ~StoreFolder();
  StoreFolder(const StoreFolder&) = delete;
  StoreFolder& operator=(const StoreFolder&) = delete;

  // Opens `path`, creating it (and its missing parents) with mode 0700. An
  // existing folder of ours that others may enter is narrowed to 0700, with
  // a line in *warnings; one of another user that others may write to is
  // refused.
  bool Open(const std::filesystem::path& path, std::vector<std::string>* warnings,
            std::string* error);

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // False when the folder was removed, or its path now names another one:
  // the paths written into the log would not lead to the files.
  bool StillInPlace(std::string* error) const;

  // Creates `name` with `data` and mode 0600, never replacing anything nor
  // following a link, and on disk on return (the name needs Sync()). On
  // failure nothing is left; *exists tells that the name was taken.
  bool WriteNewFile(const std::string& name, std::string_view data, bool* exists,
                    std::string* error) const;

  void Remove(const std::string& name) const;

  // fsyncs the folder, so that the names created or removed in it last.
  bool Sync(std::string* error) const;

  // The names in the folder.
  bool List(std::vector<std::string>* names, std::string* error) const;

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace tessadon::cli
