#include "cli/device/uploader.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "cli/core/exit_codes.h"
#include "cli/core/progress_bar.h"
#include "cli/schema/schema.h"
#include "common/crypto/sha256.h"
#include "gens/devmgt.pb.h"

namespace tessadon::cli {

namespace hisi = com::quorvel::tessadon::hisi;

namespace {

std::string RefusalText(hisi::UpgradeResponse::UpgradeCode code) {
  switch (code) {
    case hisi::UpgradeResponse::SHA_ERROR:
      return "SHA_ERROR (the chunk's checksum did not match its content)";
    case hisi::UpgradeResponse::OUTOF_SPACE:
      return "OUTOF_SPACE (the device has no room for the file)";
    default:
      return hisi::UpgradeResponse::UpgradeCode_Name(code);
  }
}

struct Chunk {
  std::string bytes;
  std::string sha256;  // of `bytes`
  bool failed = false;
  bool last = false;   // the end of the file came with it
};

}  // namespace

int UploadFile(DeviceSession* session, const GlobalOptions& global, const UploadOptions& options,
               UploadSummary* summary) {
  std::ifstream in(options.path, std::ios::binary);
  std::error_code size_error;
  const std::uintmax_t total = std::filesystem::file_size(options.path, size_error);
  if (size_error) {
    return Fail(kExitLocalError, "cannot read " + options.path + ": " + size_error.message());
  }
  if (!in) {
    return Fail(kExitLocalError, "cannot open " + options.path + ": " + std::strerror(errno));
  }
  const google::protobuf::MethodDescriptor& upgrade = *Schema::Get().FindMethod("upgrade");
  ProgressBar progress(total, options.progress);
  tools::Sha256Stream whole;
  // The next chunk is read and hashed while the device takes the current
  // one; only this reader touches `in` and `whole` until the last is read.
  auto read_chunk = [&]() {
    Chunk chunk;
    chunk.bytes.resize(options.chunk_bytes);
    in.read(chunk.bytes.data(), static_cast<std::streamsize>(chunk.bytes.size()));
    chunk.bytes.resize(static_cast<std::size_t>(in.gcount()));
    chunk.failed = in.bad();
    chunk.last = in.eof();
    if (!chunk.failed) {
      chunk.sha256 = tools::DigestBytes(tools::Sha256(chunk.bytes));
      whole.Update(chunk.bytes);
    }
    return chunk;
  };
  hisi::UpgradeRequest request;
  request.set_filename(options.name);
  request.set_modelresource(options.model_resource);
  *summary = UploadSummary();
  Chunk chunk = read_chunk();
  for (;;) {
    if (chunk.failed) {
      progress.Finish();
      return Fail(kExitLocalError, "reading " + options.path + " failed after " +
                                       std::to_string(summary->bytes) + " bytes");
    }
    // An empty file is still one NEW request, so the device gets the file.
    if (chunk.bytes.empty() && summary->chunks > 0) break;
    std::future<Chunk> next;
    if (!chunk.last) next = std::async(std::launch::async | std::launch::deferred, read_chunk);
    request.set_fileop(summary->chunks == 0 ? hisi::UpgradeRequest::NEW
                                            : hisi::UpgradeRequest::APPEND);
    request.set_sha256(chunk.sha256);
    request.mutable_binarycontent()->swap(chunk.bytes);
    hisi::UpgradeResponse reply;
    const grpc::Status status = session->Call(upgrade, request, &reply);
    request.mutable_binarycontent()->swap(chunk.bytes);
    if (!status.ok()) {
      progress.Finish();
      return ExitForRpcError("upgrade (the upload of " + options.name + " stopped at byte " +
                                 std::to_string(summary->bytes) + " of " + std::to_string(total) +
                                 ")",
                             status, global);
    }
    if (reply.code() != hisi::UpgradeResponse::OK) {
      progress.Finish();
      return Fail(kExitDeviceFailure,
                  "the device refused chunk " + std::to_string(summary->chunks + 1) + " of " +
                      options.name + " (bytes " + std::to_string(summary->bytes) + " to " +
                      std::to_string(summary->bytes + chunk.bytes.size()) + "): " +
                      RefusalText(reply.code()));
    }
    summary->bytes += chunk.bytes.size();
    ++summary->chunks;
    progress.Update(summary->bytes);
    if (!next.valid()) break;
    chunk = next.get();
  }
  progress.Finish();
  summary->sha256_hex = tools::ToHex(tools::DigestBytes(whole.Finish()));
  return kExitOk;
}

}  // namespace tessadon::cli
