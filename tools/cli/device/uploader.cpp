#include "cli/device/uploader.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "cli/core/exit_codes.h"
#include "cli/core/output.h"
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

// The file, opened, and its size; kExitOk, else the exit code after
// printing why.
int OpenFile(const Output& out, const std::string& path, std::ifstream* in, std::uintmax_t* total) {
  in->open(path, std::ios::binary);
  std::error_code size_error;
  *total = std::filesystem::file_size(path, size_error);
  if (size_error) {
    return out.Fail(kExitLocalError, "cannot read " + path + ": " + size_error.message());
  }
  if (!*in) return out.Fail(kExitLocalError, "cannot open " + path + ": " + std::strerror(errno));
  return kExitOk;
}

// Reads the file chunk by chunk and hashes each and the whole. The next
// chunk is read while the device takes the current one: only one read runs
// at a time, and nothing else touches the file until the last is read.
class ChunkReader {
 public:
  ChunkReader(std::ifstream* in, std::uint64_t chunk_bytes) : in_(in), chunk_bytes_(chunk_bytes) {}

  Chunk Read() {
    Chunk chunk;
    chunk.bytes.resize(chunk_bytes_);
    in_->read(chunk.bytes.data(), static_cast<std::streamsize>(chunk.bytes.size()));
    chunk.bytes.resize(static_cast<std::size_t>(in_->gcount()));
    chunk.failed = in_->bad();
    chunk.last = in_->eof();
    if (!chunk.failed) {
      chunk.sha256 = tools::DigestBytes(tools::Sha256(chunk.bytes));
      whole_.Update(chunk.bytes);
    }
    return chunk;
  }

  // Once the last chunk is read.
  std::string WholeSha256Hex() { return tools::ToHex(tools::DigestBytes(whole_.Finish())); }

 private:
  std::ifstream* in_;
  std::uint64_t chunk_bytes_;
  tools::Sha256Stream whole_;
};

// Sends `chunk` as the next request: NEW for the first, APPEND after.
// kExitOk when the device took it, else the exit code after ending the
// progress bar's line and printing why.
int SendChunk(DeviceSession* session, const CommandRun& run, const UploadOptions& options,
              std::uintmax_t total, const UploadSummary& sent, Chunk* chunk,
              hisi::UpgradeRequest* request, ProgressBar* progress) {
  const google::protobuf::MethodDescriptor& upgrade = *run.schema.FindMethod("upgrade");
  request->set_fileop(sent.chunks == 0 ? hisi::UpgradeRequest::NEW : hisi::UpgradeRequest::APPEND);
  request->set_sha256(chunk->sha256);
  request->mutable_binarycontent()->swap(chunk->bytes);
  hisi::UpgradeResponse reply;
  const grpc::Status status = session->Call(upgrade, *request, &reply);
  request->mutable_binarycontent()->swap(chunk->bytes);
  if (!status.ok()) {
    progress->Finish();
    return ExitForRpcError("upgrade (the upload of " + options.name + " stopped at byte " +
                               std::to_string(sent.bytes) + " of " + std::to_string(total) + ")",
                           status, run);
  }
  if (reply.code() != hisi::UpgradeResponse::OK) {
    progress->Finish();
    return run.out.Fail(kExitDeviceFailure,
                        "the device refused chunk " + std::to_string(sent.chunks + 1) + " of " +
                            options.name + " (bytes " + std::to_string(sent.bytes) + " to " +
                            std::to_string(sent.bytes + chunk->bytes.size()) +
                            "): " + RefusalText(reply.code()));
  }
  return kExitOk;
}

}  // namespace

int UploadFile(DeviceSession* session, const CommandRun& run, const UploadOptions& options,
               UploadSummary* summary) {
  std::ifstream in;
  std::uintmax_t total = 0;
  if (const int opened = OpenFile(run.out, options.path, &in, &total); opened != kExitOk) {
    return opened;
  }
  ProgressBar progress(total, options.progress);
  ChunkReader reader(&in, options.chunk_bytes);
  hisi::UpgradeRequest request;
  request.set_filename(options.name);
  request.set_modelresource(options.model_resource);
  *summary = UploadSummary();
  Chunk chunk = reader.Read();
  for (;;) {
    if (chunk.failed) {
      progress.Finish();
      return run.out.Fail(kExitLocalError, "reading " + options.path + " failed after " +
                                               std::to_string(summary->bytes) + " bytes");
    }
    // An empty file is still one NEW request, so the device gets the file.
    if (chunk.bytes.empty() && summary->chunks > 0) break;
    std::future<Chunk> next;
    if (!chunk.last) {
      next = std::async(std::launch::async | std::launch::deferred, [&] { return reader.Read(); });
    }
    if (const int sent =
            SendChunk(session, run, options, total, *summary, &chunk, &request, &progress);
        sent != kExitOk) {
      return sent;
    }
    summary->bytes += chunk.bytes.size();
    ++summary->chunks;
    progress.Update(summary->bytes);
    if (!next.valid()) break;
    chunk = next.get();
  }
  progress.Finish();
  summary->sha256_hex = reader.WholeSha256Hex();
  return kExitOk;
}

}  // namespace tessadon::cli
