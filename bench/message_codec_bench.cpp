// Encoding and decoding cost of the messages that dominate traffic: plate
// reports with an image, and the small status reply. Run it, compare runs of
// the same binary; never read absolute times across machines.
#include <string>

#include <benchmark/benchmark.h>

#include "gens/devmgt.pb.h"

namespace hisi = com::quorvel::tessadon::hisi;

namespace {

// Unlike a report with random bytes, the image is one repeated byte, and each plate carries a
// speed record. With image_bytes 0 what remains is the cost of the plates.
hisi::PlateInfoRequest MakeReport(size_t image_bytes, int plates) {
  hisi::PlateInfoRequest report;
  report.set_imagebuffer(std::string(image_bytes, '\x5a'));
  for (int i = 0; i < plates; ++i) {
    hisi::BasicPlateInfo* plate = report.add_plateinfos();
    plate->set_plateno("AB" + std::to_string(1000 + i));
    plate->set_platenobytes(plate->plateno());
    plate->set_platecolorname("blue");
    plate->set_xmin(10.0f * i);
    plate->set_ymin(20.0f);
    plate->set_xmax(10.0f * i + 100.0f);
    plate->set_ymax(60.0f);
    plate->set_confidence(0.9f);
    hisi::Speed* speed = plate->mutable_speed();
    speed->set_value(80 + i);
    speed->set_limitation(90);
    speed->set_status(0);
  }
  return report;
}

// The benchmark argument is the image size in bytes; the plate count stays at four. The report is
// built before the loop, so only encoding is timed.
void BM_EncodePlateReport(benchmark::State& state) {
  const hisi::PlateInfoRequest report = MakeReport(state.range(0), 4);
  std::string wire;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so later iterations can encode without growing the
    // buffer again.
    wire.clear();
    benchmark::DoNotOptimize(report.SerializeToString(&wire));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * wire.size());
}
BENCHMARK(BM_EncodePlateReport)->Arg(0)->Arg(64 << 10)->Arg(2 << 20);

void BM_DecodePlateReport(benchmark::State& state) {
  const std::string wire = MakeReport(state.range(0), 4).SerializeAsString();
  // One object serves all iterations. ParseFromString clears it first, so plates do not pile up,
  // and memory it already holds can be reused.
  hisi::PlateInfoRequest report;
  for (auto _ : state) {
    benchmark::DoNotOptimize(report.ParseFromString(wire));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * wire.size());
}
BENCHMARK(BM_DecodePlateReport)->Arg(0)->Arg(64 << 10)->Arg(2 << 20);

// Times encoding and decoding together, since either half of so small a message is very short.
// Both objects and the string outlive the iterations.
void BM_StatusResponseRoundTrip(benchmark::State& state) {
  hisi::StatusResponse reply;
  reply.set_status(hisi::FAILURE);
  std::string wire;
  hisi::StatusResponse back;
  for (auto _ : state) {
    wire.clear();
    reply.SerializeToString(&wire);
    benchmark::DoNotOptimize(back.ParseFromString(wire));
  }
}
BENCHMARK(BM_StatusResponseRoundTrip);

}  // namespace
