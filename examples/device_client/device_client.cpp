// Logs in, prints the device's information and uploads a file as a
// firmware upgrade in chunks, printing the progress:
//
//   device_client HOST:PORT USER PASSWORD_FILE FILE
//
// Every call goes on one channel: the device keeps a login per connection.
#include <grpcpp/grpcpp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "gens/devmgt.grpc.pb.h"

namespace hisi = com::quorvel::tessadon::hisi;

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

bool ReadAll(const char* path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Each call with a deadline, so that a device that does not answer ends it.
void Deadline(grpc::ClientContext* context) {
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
}

int Fail(const char* what, const grpc::Status& status) {
  std::fprintf(stderr, "device_client: %s failed: %d %s\n", what,
               static_cast<int>(status.error_code()), status.error_message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: device_client HOST:PORT USER PASSWORD_FILE FILE\n");
    return 2;
  }
  std::string password, file;
  if (!ReadAll(argv[3], &password) || !ReadAll(argv[4], &file)) {
    std::fprintf(stderr, "device_client: cannot read %s or %s\n", argv[3], argv[4]);
    return 1;
  }
  password.erase(std::min(password.find('\n'), password.size()));

  auto device = hisi::DeviceManagment::NewStub(
      grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));

  hisi::UserMessage user;
  user.set_username(argv[2]);
  user.set_password(password);
  hisi::StatusResponse login;
  grpc::ClientContext login_context;
  Deadline(&login_context);
  grpc::Status status = device->login(&login_context, user, &login);
  if (!status.ok()) return Fail("login", status);
  if (login.status() != hisi::SUCCESS) {
    std::fprintf(stderr, "device_client: login refused\n");
    return 1;
  }

  hisi::DeviceInfoResponse info;
  grpc::ClientContext info_context;
  Deadline(&info_context);
  status = device->get_device_info(&info_context, hisi::EmptyMessage(), &info);
  if (!status.ok()) return Fail("get_device_info", status);
  std::printf("device %s, firmware %s, version %s\n", info.devicename().c_str(),
              info.firmware().c_str(), info.version().c_str());

  // The first chunk starts the file, the others append; each carries the
  // SHA-256 of its own bytes.
  std::size_t sent = 0;
  do {
    const std::size_t size = std::min(kChunkBytes, file.size() - sent);
    hisi::UpgradeRequest chunk;
    chunk.set_filename("example.bin");
    chunk.set_binarycontent(file.substr(sent, size));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(file.data() + sent), size, digest);
    chunk.set_sha256(digest, sizeof digest);
    chunk.set_fileop(sent == 0 ? hisi::UpgradeRequest::NEW : hisi::UpgradeRequest::APPEND);
    chunk.set_modelresource(false);
    hisi::UpgradeResponse reply;
    grpc::ClientContext context;
    Deadline(&context);
    status = device->upgrade(&context, chunk, &reply);
    if (!status.ok()) return Fail("upgrade", status);
    if (reply.code() != hisi::UpgradeResponse::OK) {
      std::fprintf(stderr, "device_client: the device answered %s\n",
                   hisi::UpgradeResponse::UpgradeCode_Name(reply.code()).c_str());
      return 1;
    }
    sent += size;
    std::printf("uploaded %zu of %zu bytes (%zu%%)\n", sent, file.size(),
                file.empty() ? 100 : sent * 100 / file.size());
  } while (sent < file.size());
  return 0;
}
