#include "cli/device/typed_requests.h"

#include <utility>

namespace tessadon::cli {

namespace hisi = com::quorvel::tessadon::hisi;

hisi::AlarmMessage AlarmRequest(const AlarmOptions& o) {
  hisi::AlarmMessage request;
  request.set_alarmnum(o.number);
  request.set_alarmval(o.on ? hisi::AlarmMessage::ALARM_ON : hisi::AlarmMessage::ALARM_OFF);
  return request;
}

hisi::WdrSwitchMessage WdrRequest(const WdrOptions& o) {
  hisi::WdrSwitchMessage request;
  const bool on = o.mode == "on" || o.mode == "WDR_ON";
  request.set_wdrmode(on ? hisi::WdrSwitchMessage::WDR_ON : hisi::WdrSwitchMessage::WDR_OFF);
  return request;
}

hisi::RotationMessage RotationRequest(const RotationOptions& o) {
  static const std::pair<const char*, hisi::RotationMessage::RotationE> kAngles[] = {
      {"0", hisi::RotationMessage::ROTATION_O},
      {"90", hisi::RotationMessage::ROTATION_90},
      {"180", hisi::RotationMessage::ROTATION_180},
      {"270", hisi::RotationMessage::ROTATION_270}};
  hisi::RotationMessage request;
  for (const auto& [degrees, value] : kAngles) {
    if (o.angle == degrees || o.angle == hisi::RotationMessage::RotationE_Name(value)) {
      request.set_rotatione(value);
    }
  }
  return request;
}

}  // namespace tessadon::cli
