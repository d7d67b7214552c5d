// One check per stored setting, used both by the method that sets it and
// when the device loads its state folder: whatever the device accepts, it
// loads again. Each returns an empty string when the value is acceptable,
// else a short sentence that says what is wrong.
#pragma once

#include <cstdint>
#include <string>

#include "sim/settings/device_options.h"
#include "sim/settings/settings.h"

namespace tessadon::sim {

std::string CheckNetwork(const Network& network);
std::string CheckAnchorBox(const AnchorBox& box, int frame_width, int frame_height);
std::string CheckManagementServer(const ManagementServer& server);
// How far the simulated clock may be from the host's: every RFC 3339 time
// (years 0000 to 9999) from any host time of this millennium.
std::string CheckClockOffset(std::int64_t offset_seconds);

// Every stored setting that depends on the device's options (frame size,
// output counts), for a state folder being loaded.
std::string CheckLoadedSettings(const Settings& settings, const DeviceOptions& options);

}  // namespace tessadon::sim
