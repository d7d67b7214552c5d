#include "cli/device/uploader.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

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

// The varint of `value` as the wire carries it.
std::string Varint(std::uint64_t value) {
  std::string bytes;
  while (value >= 0x80) {
    bytes.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<char>(value));
  return bytes;
}

void DropStorage(void* storage) { delete static_cast<std::shared_ptr<char>*>(storage); }

// The SHA-256 of the whole file, on a thread of its own that follows the
// reader, so that the reader hashes each byte only once.
class WholeFileDigest {
 public:
  WholeFileDigest() : thread_([this] { Run(); }) {}
  ~WholeFileDigest() {
    Finish();
    thread_.join();
  }

  // `storage` keeps `bytes` alive until they are hashed.
  void Add(std::shared_ptr<char> storage, std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back({std::move(storage), bytes});
    changed_.notify_all();
  }

  // Waits for what was added; the lower-case hex digest.
  std::string Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    ending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
    return hex_;
  }

 private:
  struct Piece {
    std::shared_ptr<char> storage;
    std::string_view bytes;
  };

  void Run() {
    tools::Sha256Stream digest;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return ending_ || !pending_.empty(); });
      if (pending_.empty()) break;
      Piece piece = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      digest.Update(piece.bytes);
      piece.storage.reset();
      lock.lock();
    }
    hex_ = tools::ToHex(tools::DigestBytes(digest.Finish()));
    done_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> pending_;
  bool ending_ = false;
  bool done_ = false;
  std::string hex_;
  std::thread thread_;
};

// The chunks of the file, read by `read` on a thread of its own up to a few
// ahead of the one being sent, until the last or a failed one.
class ReadAhead {
 public:
  using Reader = std::function<EncodedChunk(bool first)>;
  explicit ReadAhead(Reader read) : read_(std::move(read)), thread_([this] { Run(); }) {}
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  EncodedChunk Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty(); });
    EncodedChunk chunk = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return chunk;
  }

 private:
  static constexpr std::size_t kAhead = 3;

  void Run() {
    for (bool first = true;; first = false) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || ready_.size() < kAhead; });
        if (stopping_) return;
      }
      EncodedChunk chunk = read_(first);
      const bool end = chunk.failed || chunk.last;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.push_back(std::move(chunk));
      }
      changed_.notify_all();
      if (end) return;
    }
  }

  Reader read_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<EncodedChunk> ready_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace

UpgradeChunkEncoder::UpgradeChunkEncoder(const std::string& name, bool model_resource,
                                         std::size_t chunk_bytes)
    : model_resource_(model_resource), chunk_bytes_(chunk_bytes) {
  hisi::UpgradeRequest named;
  named.set_filename(name);
  // Field 2, length-delimited; its length follows.
  name_field_ = named.SerializePartialAsString() + '\x12';
}

// The wire form is the fields in number order, as the message would encode
// them: filename, binarycontent, then sha256, fileop and modelresource. The
// content is read straight into its place; the fields before it are put in
// front once its length is known, those after it once it is hashed.
EncodedChunk UpgradeChunkEncoder::Read(std::istream& in, bool first) const {
  constexpr std::size_t kLongestVarint = 10;
  const std::size_t head_room = name_field_.size() + kLongestVarint;
  constexpr std::size_t kTailRoom = 64;  // the digest, the op and the flag
  EncodedChunk chunk;
  // Not zeroed: every byte sent is written first.
  chunk.storage = std::shared_ptr<char>(new char[head_room + chunk_bytes_ + kTailRoom],
                                        std::default_delete<char[]>());
  char* storage = chunk.storage.get();
  char* content = storage + head_room;
  in.read(content, static_cast<std::streamsize>(chunk_bytes_));
  chunk.content_bytes = static_cast<std::size_t>(in.gcount());
  chunk.failed = in.bad();
  chunk.last = in.eof();
  if (chunk.failed) return chunk;
  chunk.content = std::string_view(content, chunk.content_bytes);
  chunk.sha256 = tools::DigestBytes(tools::Sha256(chunk.content));
  const std::string head = name_field_ + Varint(chunk.content_bytes);
  hisi::UpgradeRequest rest;
  rest.set_sha256(chunk.sha256);
  rest.set_fileop(first ? hisi::UpgradeRequest::NEW : hisi::UpgradeRequest::APPEND);
  rest.set_modelresource(model_resource_);
  const std::string tail = rest.SerializePartialAsString();
  chunk.begin = head_room - head.size();
  head.copy(storage + chunk.begin, head.size());
  tail.copy(content + chunk.content_bytes, tail.size());
  chunk.end = head_room + chunk.content_bytes + tail.size();
  return chunk;
}

grpc::ByteBuffer EncodedChunk::Release() {
  char* wire = storage.get() + begin;
  // gRPC sends from the storage itself and lets it go when it is done.
  grpc::Slice slice(wire, end - begin, &DropStorage, new std::shared_ptr<char>(std::move(storage)));
  return grpc::ByteBuffer(&slice, 1);
}

namespace {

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

// Sends `chunk` as the next request. kExitOk when the device took it, else
// the exit code after ending the progress bar's line and printing why.
int SendChunk(DeviceSession* session, const CommandRun& run, const UploadOptions& options,
              std::uintmax_t total, const UploadSummary& sent, EncodedChunk* chunk,
              ProgressBar* progress) {
  const google::protobuf::MethodDescriptor& upgrade = *run.schema.FindMethod("upgrade");
  const std::size_t bytes = chunk->content_bytes;
  grpc::ByteBuffer request = chunk->Release();
  hisi::UpgradeResponse reply;
  const grpc::Status status = session->CallEncoded(upgrade, &request, &reply);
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
                            std::to_string(sent.bytes + bytes) + "): " + RefusalText(reply.code()));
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
  const UpgradeChunkEncoder encoder(options.name, options.model_resource,
                                    static_cast<std::size_t>(options.chunk_bytes));
  WholeFileDigest whole;
  // Chunks are read, hashed and encoded ahead on a thread of their own while
  // the device takes the current one; only that thread touches `in`.
  ReadAhead ahead([&](bool first) {
    EncodedChunk chunk = encoder.Read(in, first);
    if (!chunk.failed) whole.Add(chunk.storage, chunk.content);
    return chunk;
  });
  *summary = UploadSummary();
  for (;;) {
    EncodedChunk chunk = ahead.Next();
    if (chunk.failed) {
      progress.Finish();
      return run.out.Fail(kExitLocalError, "reading " + options.path + " failed after " +
                                               std::to_string(summary->bytes) + " bytes");
    }
    // An empty file is still one NEW request, so the device gets the file.
    if (chunk.content_bytes == 0 && summary->chunks > 0) break;
    const bool last = chunk.last;
    const std::size_t bytes = chunk.content_bytes;
    if (const int sent = SendChunk(session, run, options, total, *summary, &chunk, &progress);
        sent != kExitOk) {
      return sent;
    }
    summary->bytes += bytes;
    ++summary->chunks;
    progress.Update(summary->bytes);
    if (last) break;
  }
  progress.Finish();
  summary->sha256_hex = whole.Finish();
  return kExitOk;
}

}  // namespace tessadon::cli
