// What the device requires of each DeviceManagment call and how it answers a
// refusal, one row per method by name. Dispatch applies the row before and
// after the handler; a method of the schema without a row does not compile.
#pragma once

#include <cstddef>
#include <string_view>

#include "gens/devmgt.methods.h"

namespace tessadon::sim {

enum class Access {
  kOpen,      // anyone may call
  kLoggedIn,  // the caller's connection must hold a session
};

// A handler refuses bad input with Refused(reason); the row says how the
// caller learns of it.
enum class Refusal {
  kFailureStatus,    // the response's status is FAILURE; the reason is logged
  kInvalidArgument,  // gRPC INVALID_ARGUMENT with the reason (no status field)
};

struct MethodPolicy {
  std::string_view method;
  Access access;
  Refusal refusal;
  // The request carries a secret (a password, a key) that is wiped once
  // the call is done.
  bool secret_request;
};

inline constexpr MethodPolicy kMethodPolicies[] = {
    {"resetPrefs", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"login", Access::kOpen, Refusal::kFailureStatus, true},
    {"get_device_info", Access::kOpen, Refusal::kFailureStatus, false},
    {"set_device_network", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"get_device_network", Access::kLoggedIn, Refusal::kInvalidArgument, false},
    {"set_anchor_box", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"get_anchor_box", Access::kLoggedIn, Refusal::kInvalidArgument, false},
    {"set_managment_server", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"reboot_device", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"dis_connect", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"upgrade", Access::kLoggedIn, Refusal::kInvalidArgument, false},
    {"read_iic_user_data", Access::kLoggedIn, Refusal::kInvalidArgument, false},
    {"write_iic_user_data", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"put_3des_key", Access::kLoggedIn, Refusal::kFailureStatus, true},
    {"get_device_attr", Access::kLoggedIn, Refusal::kInvalidArgument, false},
    {"set_device_attr", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"set_osd_logo", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"set_app_pref", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"get_app_pref", Access::kLoggedIn, Refusal::kInvalidArgument, false},
    {"write_serial_port", Access::kLoggedIn, Refusal::kInvalidArgument, false},
    {"write_gpio", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"alarm_out", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"take_snapshot", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"set_rtc_time", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"switch_wdr", Access::kLoggedIn, Refusal::kFailureStatus, false},
    {"rotate_video", Access::kLoggedIn, Refusal::kFailureStatus, false},
};

inline constexpr std::size_t kPolicyRows = sizeof(kMethodPolicies) / sizeof(kMethodPolicies[0]);

// The row of a method, found by name so that the rows' order does not
// matter; kPolicyRows when there is none. (An index, not a pointer: a
// pointer compared in a constant expression is refused by sanitizer builds.)
constexpr std::size_t PolicyRow(std::string_view method) {
  for (std::size_t i = 0; i < kPolicyRows; ++i) {
    if (kMethodPolicies[i].method == method) return i;
  }
  return kPolicyRows;
}

constexpr bool EveryMethodHasOnePolicy() {
  using Methods = com::quorvel::tessadon::hisi::DeviceManagmentMethods;
  if (kPolicyRows != Methods::kCount) return false;
  for (std::size_t i = 0; i < Methods::kCount; ++i) {
    if (PolicyRow(Methods::kNames[i]) == kPolicyRows) return false;
  }
  return true;
}
static_assert(EveryMethodHasOnePolicy(), "every DeviceManagment method needs exactly one policy row");

}  // namespace tessadon::sim
