// One acceptable request per DeviceManagment method, sent through the stub.
// The samples are kept by method name and checked at compile time against
// the generated method table, so a method without one does not compile.
#ifndef TESSADON_TESTS_SIM_SAMPLE_CALLS_H_
#define TESSADON_TESTS_SIM_SAMPLE_CALLS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "gens/devmgt.methods.h"
#include "sim_process.h"

namespace tessadon_test {

using Methods = pb::DeviceManagmentMethods;

constexpr int kMethodCount = static_cast<int>(Methods::kCount);

// The index of a method by name; a name the table lacks does not compile
// where a constant is needed.
constexpr int MethodAt(std::string_view method) {
  return Methods::IndexOf(method) < Methods::kCount ? static_cast<int>(Methods::IndexOf(method))
                                                    : throw "not a DeviceManagment method";
}

constexpr int kLogin = MethodAt("login");
constexpr int kGetDeviceInfo = MethodAt("get_device_info");
constexpr int kGetDeviceNetwork = MethodAt("get_device_network");
constexpr int kRebootDevice = MethodAt("reboot_device");
constexpr int kUpgrade = MethodAt("upgrade");
constexpr int kReadIicUserData = MethodAt("read_iic_user_data");

// Calls method `index` with its sample request. The samples are acceptable
// when sent in index order after a login: dis_connect names the server that
// set_managment_server stores.
grpc::Status CallSample(pb::DeviceManagment::Stub* stub, int index);

// A small valid BMP of width x height, 24 bits per pixel.
std::string MakeBmp(int width, int height);

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_SIM_SAMPLE_CALLS_H_
