// The request type of every method of both services, in method-index order;
// the simulator's fuzz target and the seed writer pick methods by index.
#ifndef TESSADON_FUZZ_DEVICE_METHODS_H_
#define TESSADON_FUZZ_DEVICE_METHODS_H_

#include <tuple>

#include "gens/devmgt.pb.h"

namespace tessadon_fuzz {

namespace hisi = ::com::quorvel::tessadon::hisi;

// DeviceManagment, index 0 (resetPrefs) to 25 (rotate_video).
using ManagementRequests =
    std::tuple<hisi::EmptyMessage, hisi::UserMessage, hisi::EmptyMessage, hisi::NetworkMessage,
               hisi::EmptyMessage, hisi::AnchorBoxMessage, hisi::EmptyMessage,
               hisi::ManagementServerRequest, hisi::EmptyMessage, hisi::ManagementServerRequest,
               hisi::UpgradeRequest, hisi::EmptyMessage, hisi::RawData, hisi::RawData,
               hisi::DeviceAttrs, hisi::DeviceAttrs, hisi::OSDMessage, hisi::AppPref, hisi::AppPref,
               hisi::RawData, hisi::RawData, hisi::AlarmMessage, hisi::EmptyMessage,
               hisi::TimeRequest, hisi::WdrSwitchMessage, hisi::RotationMessage>;

constexpr int kManagementMethods = std::tuple_size<ManagementRequests>::value;

}  // namespace tessadon_fuzz

#endif  // TESSADON_FUZZ_DEVICE_METHODS_H_
