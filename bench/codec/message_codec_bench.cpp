// Encoding and checked decoding of the messages that dominate traffic, each
// beside a memcpy of its wire size: for messages made mostly of bytes fields
// the copy is the floor, so the ratio between the two is what the codec adds.
//
// The fresh-parse figures parse an upgrade chunk of 1 KiB to 64 MiB into a
// new message each time, as a gRPC server does for every request, beside a
// memcpy of the same bytes into a newly allocated buffer. The sliced-parse
// figures parse it from a ByteBuffer of 16 KiB slices, as gRPC hands a
// request to the server: through the simulator's parse and through gRPC's
// own deserialiser. With
// --keep-large-memory the allocator is first set as the simulator sets it;
// that setting is process-wide, so it is a run of its own and its figures are
// named codec_kept/... .
//
//   message_codec_bench [--keep-large-memory] [Google Benchmark flags]
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>

#include "common/serve/large_messages.h"
#include "common/serve/sliced_requests.h"
#include "common/sample_messages.h"

namespace tessadon_bench {
namespace {

// Into a buffer of exactly ByteSizeLong() bytes, as gRPC does: it sizes the
// message first and serialises into slices of that size.
template <typename Message>
void Serialise(benchmark::State& state, const Message& message) {
  std::vector<char> wire(message.ByteSizeLong());
  for (auto _ : state) {
    const bool ok = message.SerializeToArray(wire.data(), static_cast<int>(wire.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

// Parses into the same object each time, as a caller that keeps its message
// does; a fresh object would add one allocation per bytes field.
template <typename Message>
void Parse(benchmark::State& state, const Message& message) {
  const std::string wire = message.SerializeAsString();
  Message parsed;
  for (auto _ : state) {
    const bool ok = parsed.ParseFromArray(wire.data(), static_cast<int>(wire.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  if (!parsed.IsInitialized()) state.SkipWithError("parse lost a required field");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void Copy(benchmark::State& state, size_t bytes) {
  const std::string source = RandomBytes(bytes, 4);
  std::vector<char> target(bytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Minor page faults per iteration: what a fresh mapping per message costs.
class FaultCount {
 public:
  FaultCount() : start_(MinorFaults()) {}
  void Report(benchmark::State& state) const {
    state.counters["faults_per_op"] = benchmark::Counter(
        static_cast<double>(MinorFaults() - start_) / static_cast<double>(state.iterations()));
  }

 private:
  long start_;
};

void FreshParse(benchmark::State& state, const std::string& wire) {
  bool complete = true;
  const FaultCount faults;
  for (auto _ : state) {
    auto parsed = std::make_unique<hisi::UpgradeRequest>();
    complete = parsed->ParseFromArray(wire.data(), static_cast<int>(wire.size())) && complete;
    benchmark::DoNotOptimize(parsed.get());
    benchmark::ClobberMemory();
  }
  faults.Report(state);
  if (!complete) state.SkipWithError("parse failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void FreshCopy(benchmark::State& state, const std::string& wire) {
  const FaultCount faults;
  for (auto _ : state) {
    std::unique_ptr<char[]> target(new char[wire.size()]);
    std::memcpy(target.get(), wire.data(), wire.size());
    benchmark::DoNotOptimize(target.get());
    benchmark::ClobberMemory();
  }
  faults.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

// The wire bytes in slices of the size HTTP/2 frames carry by default.
grpc::ByteBuffer Sliced(const std::string& wire) {
  constexpr size_t kSliceBytes = 16 << 10;
  std::vector<grpc::Slice> slices;
  for (size_t at = 0; at < wire.size(); at += kSliceBytes)
    slices.emplace_back(wire.data() + at, std::min(kSliceBytes, wire.size() - at));
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// `stock`: gRPC's deserialiser, as generated services use it; otherwise the
// simulator's parse with room for the content.
void SlicedParse(benchmark::State& state, const grpc::ByteBuffer& received, bool stock) {
  bool complete = true;
  const FaultCount faults;
  for (auto _ : state) {
    grpc::ByteBuffer buffer(received);  // shares the slices, as a call's buffer would
    auto parsed = std::make_unique<hisi::UpgradeRequest>();
    const grpc::Status status =
        stock ? grpc::SerializationTraits<hisi::UpgradeRequest>::Deserialize(&buffer, parsed.get())
              : tessadon::tools::ParseSlicedRequest(&buffer, parsed.get(),
                                                    parsed->mutable_binarycontent());
    complete = status.ok() && complete;
    benchmark::DoNotOptimize(parsed.get());
    benchmark::ClobberMemory();
  }
  faults.Report(state);
  if (!complete) state.SkipWithError("parse failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * received.Length()));
}

void RegisterFresh(const std::string& prefix) {
  const std::pair<const char*, size_t> sizes[] = {
      {"1KiB", 1 << 10}, {"1MiB", 1 << 20}, {"16MiB", 16 << 20}, {"64MiB", 64 << 20}};
  for (const auto& [name, bytes] : sizes) {
    const auto wire =
        std::make_shared<const std::string>(SampleUpgradeChunk(bytes).SerializeAsString());
    benchmark::RegisterBenchmark((prefix + "/fresh_parse/" + name).c_str(),
                                 [wire](benchmark::State& s) { FreshParse(s, *wire); });
    benchmark::RegisterBenchmark((prefix + "/fresh_memcpy/" + name).c_str(),
                                 [wire](benchmark::State& s) { FreshCopy(s, *wire); });
    if (bytes < (16u << 20)) continue;
    const auto received = std::make_shared<const grpc::ByteBuffer>(Sliced(*wire));
    for (bool stock : {false, true}) {
      benchmark::RegisterBenchmark(
          (prefix + (stock ? "/sliced_parse_grpc/" : "/sliced_parse/") + name).c_str(),
          [received, stock](benchmark::State& s) { SlicedParse(s, *received, stock); });
    }
  }
}

template <typename Message>
void RegisterMessage(const std::string& name, const Message& message) {
  benchmark::RegisterBenchmark(("codec/serialise/" + name).c_str(),
                               [message](benchmark::State& s) { Serialise(s, message); });
  benchmark::RegisterBenchmark(("codec/parse/" + name).c_str(),
                               [message](benchmark::State& s) { Parse(s, message); });
  const size_t bytes = message.ByteSizeLong();
  benchmark::RegisterBenchmark(("codec/memcpy/" + name).c_str(),
                               [bytes](benchmark::State& s) { Copy(s, bytes); });
}

}  // namespace
}  // namespace tessadon_bench

int main(int argc, char** argv) {
  using namespace tessadon_bench;
  bool keep_large_memory = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep-large-memory") == 0) {
      keep_large_memory = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (keep_large_memory) {
    // The simulator's own setting: its largest request is 64 MiB.
    tessadon::tools::KeepLargeMessageMemory(64ull << 20);
    RegisterFresh("codec_kept");
  } else {
    RegisterMessage("StatusResponse", SampleStatusResponse());
    RegisterMessage("DeviceInfoResponse", SampleDeviceInfo());
    RegisterMessage("PlateInfoRequest", SamplePlateReport());
    RegisterMessage("UpgradeRequest", SampleUpgradeChunk());
    RegisterFresh("codec");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
