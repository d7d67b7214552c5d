// The messages the benchmarks send: filled the way a camera fills them, with
// incompressible bytes so that no layer can shortcut the payload.
#ifndef TESSADON_BENCH_COMMON_SAMPLE_MESSAGES_H_
#define TESSADON_BENCH_COMMON_SAMPLE_MESSAGES_H_

#include <cstddef>
#include <string>

#include "gens/devmgt.pb.h"

namespace tessadon_bench {

namespace hisi = com::quorvel::tessadon::hisi;

inline constexpr size_t kPlateImageBytes = 256 << 10;
inline constexpr size_t kUpgradeChunkBytes = 1 << 20;

// `size` pseudo-random bytes, the same for the same seed.
std::string RandomBytes(size_t size, unsigned seed);

hisi::StatusResponse SampleStatusResponse();
// Every field set, attr0 included.
hisi::DeviceInfoResponse SampleDeviceInfo();
// Four plates, the second with a speed record, and one image.
hisi::PlateInfoRequest SamplePlateReport(size_t image_bytes = kPlateImageBytes);
// One APPEND chunk with its SHA-256 field filled.
hisi::UpgradeRequest SampleUpgradeChunk(size_t content_bytes = kUpgradeChunkBytes);

}  // namespace tessadon_bench

#endif  // TESSADON_BENCH_COMMON_SAMPLE_MESSAGES_H_
