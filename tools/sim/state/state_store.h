// The state folder of a simulated device and everything in it. The store
// alone knows the layout and alone opens files under the folder: every path
// is resolved below the folder's own descriptor, one component at a time,
// and no symbolic link is followed anywhere (a planted link is an error, and
// nothing outside the folder is read, written or removed).
//
// Every read reports a storage failure as false with *error; a file that was
// never written is not a failure and reads as its documented empty value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth/credentials.h"
#include "sim/state/report_queue.h"
#include "sim/settings/settings.h"
#include "sim/state/upload_store.h"

namespace tessadon::sim {

struct StoreLimits {
  std::uint64_t quota_bytes = 256ull << 20;  // uploads, each file counted in whole blocks
  std::uint64_t max_files = 1024;            // uploads in files/ and models/ together
};

// One attribute block as stored: the type tag and channel it was set for.
struct StoredAttr {
  int type = 0;
  int channel = 0;
  std::string bytes;
};

class StateStore {
 public:
  enum class Access {
    // serve and init: creates the folder (0700) when missing, narrows an
    // existing one of ours to 0700, refuses one of another user, takes the
    // folder's lock (a second owner fails naming the holder's process id),
    // removes leftovers of interrupted writes and cuts uploads back to their
    // acknowledged lengths.
    kOwn,
    // status: opens an existing folder for reading only; no lock, no change.
    kInspect,
  };

  static std::unique_ptr<StateStore> Open(const std::filesystem::path& dir, Access access,
                                          const StoreLimits& limits, std::string* error);
  ~StateStore();

  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const std::filesystem::path& path() const;

  // settings.json; *present false (settings untouched) when never written.
  bool LoadSettings(Settings* settings, bool* present, std::string* error) const;
  bool SaveSettings(const Settings& settings, std::string* error);

  // credentials; nullopt when no user is set up.
  bool LoadCredentials(std::optional<tools::Credentials>* credentials, std::string* error) const;
  bool SaveCredentials(const tools::Credentials& credentials, std::string* error);

  // The I2C memory image; empty when never written.
  bool ReadIic(std::string* bytes, std::string* error) const;
  // The same, telling a file never written (*present false) from an empty one.
  bool ReadIic(std::string* bytes, bool* present, std::string* error) const;
  bool WriteIic(std::string_view bytes, std::string* error);

  // The Triple DES key (mode 0600). Only its size can be read back.
  bool WriteKey(std::string_view key, std::string* error);
  bool KeySize(std::optional<std::size_t>* size, std::string* error) const;

  // The preference blocks, encoded as block_file.h says; empty when never
  // written.
  bool ReadPrefs(std::string* encoded, std::string* error) const;
  bool WritePrefs(std::string_view encoded, std::string* error);

  // An attribute block per (type, channel); empty when never written.
  bool ReadAttr(int type, int channel, std::string* bytes, std::string* error) const;
  bool WriteAttr(int type, int channel, std::string_view bytes, std::string* error);
  // The blocks in attrs/ named TYPE-CHANNEL, sorted by that name; other
  // entries, and links, are left out.
  bool ListAttrs(std::vector<StoredAttr>* attrs, std::string* error) const;

  // The OSD logo as stored (position byte, then the BMP); *present false
  // when never set.
  bool ReadLogo(std::string* stored, bool* present, std::string* error) const;
  bool WriteLogo(std::string_view stored, std::string* error);

  // Uploads: `name` is an already checked plain file name; `sha256`, when
  // not empty, the 32 digest bytes the content must hash to. Calls for the
  // same file are applied one at a time, others in parallel.
  UploadResult Upload(std::string_view name, bool model, bool append, std::string_view content,
                      std::string_view sha256 = {});
  // The files as they stand on disk, sorted by area (files, then models)
  // and name; links and other entries are left out.
  bool ListUploads(std::vector<UploadedFile>* files, std::string* error) const;
  // What the uploads use against the limits (counted by kOwn at open; zero
  // for kInspect).
  std::uint64_t used_bytes() const;
  std::uint64_t used_files() const;
  const StoreLimits& limits() const;

  // The queue of plate reports in reports/ (owner only); the store must
  // outlive it.
  std::unique_ptr<ReportQueue> OpenReportQueue(std::uint64_t max_bytes, std::string* error);
  // What reports/ holds and the counts kept there, for `status`.
  bool InspectReports(ReportCounts* counts, std::string* error) const;

  // For tests: called at the named points of every upload (upload_store.h),
  // so that a test can stop the process there. Set before the first upload.
  void set_upload_hook(UploadHook hook);

 private:
  struct Impl;
  explicit StateStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessadon::sim
