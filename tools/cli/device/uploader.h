// Sends a file to the device's upgrade method in chunks: the first with NEW,
// the rest with APPEND, each with the SHA-256 of its own content. The next
// chunk is read and hashed while the device takes the current one.
#pragma once

#include <cstdint>
#include <string>

#include "cli/device/connection.h"

namespace tessadon::cli {

struct UploadOptions {
  std::string path;
  std::string name;  // the file name on the device
  std::uint64_t chunk_bytes = 1u << 20;
  bool model_resource = false;
  bool progress = false;  // draw a progress bar on stderr
};

struct UploadSummary {
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  std::string sha256_hex;  // of the whole file
};

// Uploads through an open session. Returns an exit code: kExitOk, the
// device's refusal (kExitDeviceFailure, SHA_ERROR or OUTOF_SPACE, after the
// first refused chunk), an RPC error or a local read error; the cause is
// printed on stderr.
int UploadFile(DeviceSession* session, const CommandRun& run, const UploadOptions& options,
               UploadSummary* summary);

}  // namespace tessadon::cli
