// One valid request per DeviceManagment method, sent through the stub.
#ifndef TESSADON_TESTS_SIM_SAMPLE_CALLS_H_
#define TESSADON_TESTS_SIM_SAMPLE_CALLS_H_

#include <string>

#include "sim_process.h"

namespace tessadon_test {

constexpr int kMethodCount = 26;
constexpr int kGetDeviceInfo = 2;

// Calls method `index` with a complete, acceptable request.
grpc::Status CallSample(pb::DeviceManagment::Stub* stub, int index);

// A small valid BMP of width x height, 24 bits per pixel.
std::string MakeBmp(int width, int height);

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_SIM_SAMPLE_CALLS_H_
