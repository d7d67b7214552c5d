/*
 * Combines the syntax checks of single values into rules for whole settings. Within a setting the
 * first problem found is the one returned, and an empty string carries success from step to step.
 * CheckLoadedSettings runs the same checks on settings that were stored and puts words before the
 * message that tell which setting is meant.
 */
#include "sim/settings/setting_checks.h"

#include <algorithm>
#include <cmath>

#include "sim/settings/input_checks.h"

namespace tessadon::sim {
namespace {

// An empty string passes just as an unset value does; CheckIpv4 itself would refuse it.
std::string CheckOptionalIpv4(const char* what, const std::optional<std::string>& value) {
  return value && !value->empty() ? CheckIpv4(what, *value) : "";
}

}  // namespace

std::string CheckNetwork(const Network& n) {
  std::string problem = CheckInterfaceName(n.netdev);
  if (problem.empty()) problem = CheckIpv4("ip", n.ip);
  if (problem.empty()) problem = CheckNetmask(n.netmask);
  if (problem.empty()) problem = CheckOptionalIpv4("gateway", n.gateway);
  if (problem.empty() && n.hostname && !n.hostname->empty()) problem = CheckHostName(*n.hostname);
  if (problem.empty()) problem = CheckOptionalIpv4("dns", n.dns);
  if (problem.empty() && n.bootp &&
      (n.bootp->size() > 63 ||
       !std::all_of(n.bootp->begin(), n.bootp->end(), [](char c) { return c >= 0x20 && c < 0x7f; })))
    problem = "bootp must be at most 63 printable ASCII characters";
  return problem;
}

std::string CheckAnchorBox(const AnchorBox& box, int frame_width, int frame_height) {
  for (float f : {box.xmin, box.ymin, box.xmax, box.ymax})
    if (!std::isfinite(f)) return "anchor box coordinates must be finite";
  if (!(box.xmin < box.xmax) || !(box.ymin < box.ymax))
    return "anchor box needs xmin < xmax and ymin < ymax";
  // The limits themselves are allowed: on a 1920x1080 frame the box 0, 0, 1920, 1080 passes.
  if (box.xmin < 0 || box.ymin < 0 || box.xmax > static_cast<float>(frame_width) ||
      box.ymax > static_cast<float>(frame_height))
    return "anchor box lies outside the " + std::to_string(frame_width) + "x" +
           std::to_string(frame_height) + " frame";
  return "";
}

std::string CheckManagementServer(const ManagementServer& server) {
  std::string problem = CheckServerAddress(server.ip);
  if (problem.empty()) problem = CheckPort(server.port);
  return problem;
}

std::string CheckClockOffset(std::int64_t offset_seconds) {
  // Years of 366 days make the bound, 316224000000 seconds, a little wider than 10000 real years.
  // The ll suffix keeps the product in 64 bits, as it does not fit in 32.
  constexpr std::int64_t kMaxOffset = 10000ll * 366 * 86400;
  if (offset_seconds < -kMaxOffset || offset_seconds > kMaxOffset)
    return "the clock may be set to times of the years 0000 to 9999 only";
  return "";
}

std::string CheckLoadedSettings(const Settings& s, const DeviceOptions& options) {
  if (std::string problem = CheckNetwork(s.network); !problem.empty())
    return "network settings: " + problem;
  // The frame size comes from the options passed in, so a box stored with xmax 1920 is refused
  // when frame_width is now 1280.
  if (s.anchor_box) {
    if (std::string problem =
            CheckAnchorBox(*s.anchor_box, options.frame_width, options.frame_height);
        !problem.empty())
      return "the stored " + problem;
  }
  if (s.management_server) {
    if (std::string problem = CheckManagementServer(*s.management_server); !problem.empty())
      return "the stored management server: " + problem;
  }
  return "";
}

}  // namespace tessadon::sim
