// The requests of the typed commands whose options pick an enumeration
// value, built from their options alone so that each mapping is tested
// without a device.
#pragma once

#include <string>

#include "gens/devmgt.pb.h"

namespace tessadon::cli {

struct AlarmOptions {
  int number = 0;
  bool on = false;
  bool off = false;
};

// alarm_out: --on is ALARM_ON, --off ALARM_OFF.
com::quorvel::tessadon::hisi::AlarmMessage AlarmRequest(const AlarmOptions& o);

struct WdrOptions {
  std::string mode;  // on, off, WDR_ON or WDR_OFF
};

com::quorvel::tessadon::hisi::WdrSwitchMessage WdrRequest(const WdrOptions& o);

struct RotationOptions {
  std::string angle;  // 0, 90, 180, 270 or the value's name
};

// rotate_video: an angle the command does not accept leaves the field unset.
com::quorvel::tessadon::hisi::RotationMessage RotationRequest(const RotationOptions& o);

}  // namespace tessadon::cli
