/*
 * Builds the benchmark messages from constants and seeded pseudo-random bytes, so repeated calls
 * with the same sizes give equal contents. RandomBytes supplies the image, firmware, attr0 and
 * sha256 payloads, each under its own seed so that no two fields share a byte stream. The builders
 * return by value and keep no shared state.
 */
#include "common/sample_messages.h"

#include <cstdint>
#include <random>

namespace tessadon_bench {

// Each 64-bit word yields eight bytes, lowest first. The inner bound cuts the last word short:
// size 10 takes eight bytes from the first word and two from the second.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += sizeof(uint64_t)) {
    const uint64_t word = generator();
    for (size_t j = 0; j < sizeof(word) && i + j < size; ++j) {
      bytes[i + j] = static_cast<char>(word >> (8 * j));
    }
  }
  return bytes;
}

hisi::StatusResponse SampleStatusResponse() {
  hisi::StatusResponse reply;
  reply.set_status(hisi::SUCCESS);
  return reply;
}

hisi::DeviceInfoResponse SampleDeviceInfo() {
  hisi::DeviceInfoResponse info;
  info.set_status(hisi::SUCCESS);
  info.set_devicename("gate-3-entry");
  info.set_ip("192.0.2.10");
  info.set_firmware("hisi-3516-lpr");
  info.set_version("4.2.17");
  info.set_productno("TS-LPR-0042-7731");
  info.set_minversion(40200);
  info.set_startup(1797500000);
  info.set_attr0(RandomBytes(64, 9));
  return info;
}

hisi::PlateInfoRequest SamplePlateReport(size_t image_bytes) {
  hisi::PlateInfoRequest report;
  report.set_imagebuffer(RandomBytes(image_bytes, 1));
  for (int i = 0; i < 4; ++i) {
    hisi::BasicPlateInfo* plate = report.add_plateinfos();
    plate->set_plateno("AB" + std::to_string(1000 + i));
    plate->set_platenobytes(plate->plateno());
    plate->set_platecolorname("blue");
    plate->set_xmin(10.0f * i);
    plate->set_ymin(20.0f);
    plate->set_xmax(10.0f * i + 100.0f);
    plate->set_ymax(60.0f);
    plate->set_confidence(0.9f);
    plate->set_direction(1);
    plate->set_anchorboxno(0);
    plate->set_seq(i);
    // Only one plate carries the optional submessage, so both the present and the absent case are
    // encoded.
    if (i == 1) {
      hisi::Speed* speed = plate->mutable_speed();
      speed->set_value(83);
      speed->set_limitation(60);
      speed->set_status(1);
    }
  }
  return report;
}

hisi::UpgradeRequest SampleUpgradeChunk(size_t content_bytes) {
  hisi::UpgradeRequest chunk;
  chunk.set_filename("firmware.bin");
  chunk.set_binarycontent(RandomBytes(content_bytes, 2));
  // 32 bytes match a SHA-256 digest in length, but they are random and not computed from the
  // content.
  chunk.set_sha256(RandomBytes(32, 3));
  chunk.set_fileop(hisi::UpgradeRequest::APPEND);
  chunk.set_modelresource(false);
  return chunk;
}

}  // namespace tessadon_bench
