// The device's small settings, kept together in one JSON file that is
// replaced as a whole on every change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessadon::sim {

struct Identity {
  std::string devicename = "tessadon-sim";
  std::string firmware = "sim-firmware-1.0";
  std::string version = "1.0.0";
  std::string productno = "TSD-SIM-0001";
  std::int32_t minversion = 1;
};

struct Network {
  std::string netdev = "eth0";
  std::string ip = "192.168.1.100";
  std::string netmask = "255.255.255.0";
  std::optional<std::string> gateway = std::string("192.168.1.1");
  std::optional<std::string> hostname = std::string("tessadon-sim");
  std::optional<std::string> dns = std::string("192.168.1.1");
  std::optional<std::string> bootp;
};

struct AnchorBox {
  float xmin = 0, ymin = 0, xmax = 0, ymax = 0;
};

struct ManagementServer {
  std::string ip;
  std::int32_t port = 0;
  std::optional<std::int64_t> timestamp;
};

struct Settings {
  Identity identity;
  Network network;
  std::optional<AnchorBox> anchor_box;  // the whole frame while unset
  std::optional<ManagementServer> management_server;
  int wdr_mode = 0;
  int rotation = 0;
  std::int64_t rtc_offset_seconds = 0;
  std::vector<int> gpio;   // one level per output
  std::vector<int> alarm;  // one value per output
  std::int64_t boots = 0;
};

nlohmann::json SettingsToJson(const Settings& settings);
// False with *error when the JSON does not hold valid settings.
bool SettingsFromJson(const nlohmann::json& json, Settings* settings, std::string* error);


}  // namespace tessadon::sim
