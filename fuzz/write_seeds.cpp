// Writes the seed corpora under fuzz/corpus/ from the samples of the message
// and RPC tests. Run it after a sample changes, then commit what it wrote:
//   fuzz_write_seeds <repo>/fuzz/corpus
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "device_methods.h"
#include "gens/devmgt.grpc.pb.h"
#include "samples.h"
#include "test_support.h"

namespace {

namespace hisi = ::com::quorvel::tessadon::hisi;

// A field number no message declares, as a varint field.
const std::string kUnknownField("\xF8\x07\x2A", 3);

bool Write(const std::string& dir, const std::string& name, const std::string& bytes) {
  mkdir(dir.c_str(), 0755);  // may exist already
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

std::string ShortName(const google::protobuf::MessageLite& m) {
  const std::string full = m.GetTypeName();
  return full.substr(full.rfind('.') + 1);
}

template <class... T>
bool WriteMessageSeeds(const std::string& root, ::testing::Types<T...>) {
  bool ok = true;
  (void)std::initializer_list<int>{(
      [&] {
        const T sample = msgtest::Complete<T>();
        const std::string dir = root + "/message_" + ShortName(sample);
        std::string bytes;
        sample.SerializePartialToString(&bytes);
        ok = Write(dir, "complete", bytes) && ok;
        ok = Write(dir, "complete_with_unknown_field", bytes + kUnknownField) && ok;
      }(),
      0)...};
  return ok;
}

template <size_t... I>
bool WriteDispatchSeeds(const std::string& root, std::index_sequence<I...>) {
  const std::string dir = root + "/sim_dispatch";
  bool ok = true;
  (void)std::initializer_list<int>{(
      [&] {
        using Request = std::tuple_element_t<I, tessadon_fuzz::ManagementRequests>;
        const std::string path = hisi::DeviceManagment::method_paths[I];
        const std::string name = path.substr(path.rfind('/') + 1);
        // One call: method byte, two bytes of little-endian length, request.
        const std::string request = tessadon_test::SampleBytes<Request>();
        std::string bytes(1, static_cast<char>(I));
        bytes += static_cast<char>(request.size() & 0xFF);
        bytes += static_cast<char>(request.size() >> 8 & 0xFF);
        bytes += request;
        ok = Write(dir, std::to_string(I) + "_" + name, bytes) && ok;
      }(),
      0)...};
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  mkdir(root.c_str(), 0755);  // may exist already
  bool ok = WriteMessageSeeds(root, msgtest::AllMessageTypes());
  ok =
      WriteDispatchSeeds(root, std::make_index_sequence<tessadon_fuzz::kManagementMethods>()) && ok;
  if (!ok) {
    std::fprintf(stderr, "%s: cannot write the seeds under %s\n", argv[0], root.c_str());
    return 1;
  }
  return 0;
}
