// Where the device's plate reports go: the camera side of
// DeviceCommunication, run outside the device logic so that posting never
// holds up a management call.
#pragma once

#include <cstdint>
#include <string>

#include "gens/devmgt.pb.h"

namespace tessadon::sim {

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // Starts posting to the management server at ip:port, replacing any other.
  virtual void Connect(const std::string& ip, std::int32_t port) = 0;
  // Stops posting; what is queued waits for the next server.
  virtual void Disconnect() = 0;
  // Queues one report without waiting for the server.
  virtual void Post(com::quorvel::tessadon::hisi::PlateInfoRequest report) = 0;
};

}  // namespace tessadon::sim
