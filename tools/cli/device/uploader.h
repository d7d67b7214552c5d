// Sends a file to the device's upgrade method in chunks: the first with NEW,
// the rest with APPEND, each with the SHA-256 of its own content. The next
// chunk is read, hashed and encoded while the device takes the current one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/support/byte_buffer.h>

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

// One chunk of the file as an encoded UpgradeRequest, read into the buffer
// that gRPC sends, so that the content is copied only once on its way out.
struct EncodedChunk {
  std::shared_ptr<char> storage;
  std::size_t begin = 0, end = 0;  // the wire bytes within `storage`
  std::string_view content;        // within `storage`
  std::size_t content_bytes = 0;
  std::string sha256;  // the 32 digest bytes of `content`
  bool failed = false;
  bool last = false;   // the end of the file came with it

  // The wire bytes for gRPC, which frees the storage when it is done.
  grpc::ByteBuffer Release();
};

class UpgradeChunkEncoder {
 public:
  UpgradeChunkEncoder(const std::string& name, bool model_resource, std::size_t chunk_bytes);
  // The next chunk of `in`: NEW when `first`, else APPEND. Its wire bytes are
  // those of the message with the same fields.
  EncodedChunk Read(std::istream& in, bool first) const;

 private:
  bool model_resource_;
  std::size_t chunk_bytes_;
  std::string name_field_;  // filename, then the tag of binarycontent
};

// Uploads through an open session. Returns an exit code: kExitOk, the
// device's refusal (kExitDeviceFailure, SHA_ERROR or OUTOF_SPACE, after the
// first refused chunk), an RPC error or a local read error; the cause is
// printed on stderr.
int UploadFile(DeviceSession* session, const CommandRun& run, const UploadOptions& options,
               UploadSummary* summary);

}  // namespace tessadon::cli
