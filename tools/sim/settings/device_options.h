// What a simulated device is made of: where it keeps its state, what it says
// about itself and how much of each resource it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/auth/login_throttle.h"

namespace tessadon::sim {

// Identity and network values. Unset fields keep what the state folder
// holds, or the built-in default on a first start.
struct IdentityOverrides {
  std::optional<std::string> devicename;
  std::optional<std::string> firmware;
  std::optional<std::string> version;
  std::optional<std::string> productno;
  std::optional<std::int32_t> minversion;
  std::optional<std::string> netdev;
  std::optional<std::string> ip;
  std::optional<std::string> netmask;
  std::optional<std::string> gateway;
  std::optional<std::string> hostname;
  std::optional<std::string> dns;
};

struct DeviceOptions {
  std::filesystem::path state_dir;
  IdentityOverrides identity;
  int frame_width = 1920;
  int frame_height = 1080;
  std::size_t iic_bytes = 256;
  int gpio_outputs = 4;
  int alarm_outputs = 2;
  int channels = 1;
  std::uint64_t storage_bytes = 256ull << 20;
  // Uploaded files in files/ and models/ together; every file also counts
  // at least one block against storage_bytes.
  std::uint64_t max_upload_files = 1024;
  std::size_t serial_max_bytes = 4096;
  // Loopback answers every serial write with the same bytes; otherwise the
  // simulated serial device answers nothing.
  bool serial_loopback = true;
  std::size_t block_max_bytes = 1u << 20;
  std::size_t max_sessions = 1024;
  tools::ThrottlePolicy login_throttle;
};

}  // namespace tessadon::sim
