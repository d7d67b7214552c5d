// The typed commands' option words and flags, each to its own enumeration
// value in the request that goes on the wire.
#include "cli/device/typed_requests.h"

#include <gtest/gtest.h>

namespace tessadon::cli {
namespace {

namespace hisi = com::quorvel::tessadon::hisi;

// What the device reads: the request through its wire form.
template <typename Message>
Message OnTheWire(const Message& request) {
  // A message that cannot be parsed marks the test as failed, but the function still returns, so
  // the checks of the caller run as well.
  Message read;
  EXPECT_TRUE(read.ParseFromString(request.SerializeAsString()));
  return read;
}

TEST(TypedRequests, EachOptionIsItsOwnValueOnTheWire) {
  const struct {
    int number;
    bool on;
    const char* value;
  } alarms[] = {{1, true, "ALARM_ON"}, {1, false, "ALARM_OFF"}, {-7, true, "ALARM_ON"},
                {2147483647, false, "ALARM_OFF"}};
  for (const auto& a : alarms) {
    // The two flags are always opposites here, so a request built from the wrong one would carry
    // the other value. The numbers include a negative one and the largest 32-bit value, which must
    // arrive unchanged.
    const hisi::AlarmMessage request = OnTheWire(AlarmRequest({a.number, a.on, !a.on}));
    EXPECT_EQ(request.alarmnum(), a.number) << a.value;
    // Presence is checked first, because an unset enumeration field reads as its default and could
    // match the expected name by accident.
    ASSERT_TRUE(request.has_alarmval()) << a.value;
    EXPECT_EQ(hisi::AlarmMessage::AlarmVal_Name(request.alarmval()), a.value) << a.number;
  }

  const std::pair<const char*, const char*> wdr[] = {
      {"on", "WDR_ON"}, {"WDR_ON", "WDR_ON"}, {"off", "WDR_OFF"}, {"WDR_OFF", "WDR_OFF"}};
  for (const auto& [mode, value] : wdr) {
    const hisi::WdrSwitchMessage request = OnTheWire(WdrRequest({mode}));
    ASSERT_TRUE(request.has_wdrmode()) << mode;
    EXPECT_EQ(hisi::WdrSwitchMessage::WdrMode_Name(request.wdrmode()), value) << mode;
  }

  // Each angle is accepted as plain degrees and as the name of the value. The name for zero
  // degrees ends in the letter O, not in a digit.
  const std::pair<const char*, const char*> angles[] = {
      {"0", "ROTATION_O"},
      {"90", "ROTATION_90"},
      {"180", "ROTATION_180"},
      {"270", "ROTATION_270"},
      {"ROTATION_O", "ROTATION_O"},
      {"ROTATION_90", "ROTATION_90"},
      {"ROTATION_180", "ROTATION_180"},
      {"ROTATION_270", "ROTATION_270"}};
  for (const auto& [angle, value] : angles) {
    const hisi::RotationMessage request = OnTheWire(RotationRequest({angle}));
    ASSERT_TRUE(request.has_rotatione()) << angle;
    EXPECT_EQ(hisi::RotationMessage::RotationE_Name(request.rotatione()), value) << angle;
  }
  // An angle that is not in the list leaves the field unset instead of falling back to some
  // rotation.
  EXPECT_FALSE(RotationRequest({"45"}).has_rotatione());
}

}  // namespace
}  // namespace tessadon::cli
