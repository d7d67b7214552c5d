// Encoding and checked decoding of the messages that dominate traffic, each
// beside a memcpy of its wire size: for messages made mostly of bytes fields
// the copy is the floor, so the ratio between the two is what the codec adds.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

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
  RegisterMessage("StatusResponse", SampleStatusResponse());
  RegisterMessage("DeviceInfoResponse", SampleDeviceInfo());
  RegisterMessage("PlateInfoRequest", SamplePlateReport());
  RegisterMessage("UpgradeRequest", SampleUpgradeChunk());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
