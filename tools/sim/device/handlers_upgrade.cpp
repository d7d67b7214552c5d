// File transfers: NEW replaces a file, APPEND extends it, each chunk checked
// against its SHA-256 while it is written; a chunk that fails is not kept.
#include "common/crypto/sha256.h"
#include "sim/device/call_note.h"
#include "sim/device/device.h"
#include "sim/device/handler_support.h"
#include "sim/settings/input_checks.h"

namespace tessadon::sim {

grpc::Status Device::upgrade(const Caller&, const pb::UpgradeRequest& request,
                             pb::UpgradeResponse* response) {
  if (std::string problem = CheckPlainFileName(request.filename()); !problem.empty())
    return Refused(problem);
  std::string expected;
  if (request.sha256().size() == 32) {
    expected = request.sha256();
  } else if (request.sha256().size() != 64 || !tools::FromHex(request.sha256(), &expected)) {
    return Refused("sha256 must be the 32-byte digest or its 64 hexadecimal characters");
  }
  const std::string& content = request.binarycontent();
  const bool append = request.fileop() == pb::UpgradeRequest::APPEND;
  UploadResult result =
      store_->Upload(request.filename(), request.modelresource(), append, content, expected);
  switch (result.outcome) {
    case UploadOutcome::kOk:
      response->set_code(pb::UpgradeResponse::OK);
      CallNote() = std::string(append ? "appended " : "wrote ") + std::to_string(content.size()) +
                   " bytes to " + (request.modelresource() ? "models/" : "files/") +
                   Printable(request.filename());
      return grpc::Status::OK;
    case UploadOutcome::kOutOfSpace:
      response->set_code(pb::UpgradeResponse::OUTOF_SPACE);
      CallNote() = result.message;
      return grpc::Status::OK;
    case UploadOutcome::kShaMismatch:
      response->set_code(pb::UpgradeResponse::SHA_ERROR);
      CallNote() = result.message;
      return grpc::Status::OK;
    case UploadOutcome::kMissing:
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, result.message);
    case UploadOutcome::kIoError:
      break;
  }
  return StorageError(result.message);
}

}  // namespace tessadon::sim
