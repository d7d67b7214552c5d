// Type names of the 27 messages, default instances, New() and arenas.
#include <google/protobuf/arena.h>

#include "test_support.h"

namespace msgtest {
namespace {

// The 27 names in schema order; AllMessageTypes lists the classes in the
// same order.
const std::vector<std::string> kSchemaOrder = {
    "RotationMessage", "WdrSwitchMessage", "TimeRequest", "UserMessage", "RawData", "AppPref",
    "DeviceAttrs", "OSDMessage", "ColorModeMessage", "RecogMode", "RecogPref", "EmptyMessage",
    "Speed", "AnchorBoxMessage", "DeviceIPMessage", "NetworkMessage", "ManagementServerRequest",
    "StatusResponse", "DeviceNameRequest", "PlateInfoRequest", "BasicPlateInfo", "RTSPDimRequest",
    "DeviceInfoResponse", "UpgradeRequest", "UpgradeResponse", "UpgradeFile", "AlarmMessage"};

// The argument is never read; it is there so that T... can be deduced from the type list. The
// braced expansion then evaluates left to right and gives one name per class, in list order, which
// is what makes an index comparison with kSchemaOrder meaningful.
template <class... T>
std::vector<std::string> TypeNames(::testing::Types<T...>) {
  return {T::default_instance().GetTypeName()...};
}

// Both sizes are asserted, not just expected, because the loop indexes kSchemaOrder with positions
// taken from names; a shorter schema list would be read past its end.
TEST(MsgTypeNames, AllTwentySevenInSchemaOrder) {
  const std::vector<std::string> names = TypeNames(AllMessageTypes());
  ASSERT_EQ(names.size(), 27u);
  ASSERT_EQ(kSchemaOrder.size(), 27u);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], "com.quorvel.tessadon.hisi." + kSchemaOrder[i]);
  }
}

// The fixture holds no state. TYPED_TEST_SUITE instantiates each TYPED_TEST below once per class
// in AllMessageTypes, so a class added to that list gets these tests without further code.
template <class T>
class MsgPerType : public ::testing::Test {};
TYPED_TEST_SUITE(MsgPerType, AllMessageTypes, MessageTypeName);

TYPED_TEST(MsgPerType, TypeNameSameFromInstanceDefaultAndBaseClass) {
  const TypeParam m = Complete<TypeParam>();
  const google::protobuf::MessageLite& lite = m;
  const std::string name = lite.GetTypeName();
  // rfind with start position 0 can match only at position 0, so a result of 0 means "starts with
  // the package prefix".
  EXPECT_EQ(name.rfind("com.quorvel.tessadon.hisi.", 0), 0u);
  // The search for a dot begins right after the prefix. "com.quorvel.tessadon.hisi.Speed" gives
  // npos, while a message nested in another one would have a further dot and fail.
  EXPECT_EQ(name.find('.', std::string("com.quorvel.tessadon.hisi.").size()), std::string::npos);
  EXPECT_EQ(TypeParam().GetTypeName(), name);
  EXPECT_EQ(TypeParam::default_instance().GetTypeName(), name);
}

TYPED_TEST(MsgPerType, DefaultInstanceIsOneEmptyObject) {
  const TypeParam& d = TypeParam::default_instance();
  EXPECT_EQ(&d, &TypeParam::default_instance());
  EXPECT_EQ(&d, TypeParam::internal_default_instance());
  EXPECT_EQ(d.ByteSizeLong(), 0u);
  EXPECT_EQ(PartialBytes(d), "");
  EXPECT_TRUE(d.unknown_fields().empty());
  // Compared with a fresh object instead of a fixed value, since the answer depends on the class:
  // an empty EmptyMessage is initialised, an empty StatusResponse is not because its status is
  // required.
  EXPECT_EQ(d.IsInitialized(), TypeParam().IsInitialized());
  EXPECT_EQ(d.GetArena(), nullptr);

  // A copy of the default instance is an independent empty message.
  TypeParam copy(d);
  EXPECT_NE(&copy, &d);
  EXPECT_EQ(copy.ByteSizeLong(), 0u);
  copy = Complete<TypeParam>();
  // Filling the copy must leave the shared default untouched; every unset read in the process
  // depends on that object staying empty.
  EXPECT_EQ(d.ByteSizeLong(), 0u);

  // New() on the default instance gives a fresh heap object.
  std::unique_ptr<google::protobuf::MessageLite> fresh(d.New());
  // New() without an arena hands ownership to the caller, hence the unique_ptr. The cast gives
  // both sides the same pointer type.
  EXPECT_NE(fresh.get(), static_cast<const google::protobuf::MessageLite*>(&d));
  EXPECT_EQ(fresh->GetTypeName(), d.GetTypeName());
  EXPECT_EQ(fresh->ByteSizeLong(), 0u);
  EXPECT_EQ(fresh->GetArena(), nullptr);
}

// Objects created on the arena belong to it and go away with it at the end of the scope, so
// on_arena and via_new must never be deleted or put in a unique_ptr.
TYPED_TEST(MsgPerType, ArenaSupportIsCompiledIn) {
  google::protobuf::Arena arena;
  TypeParam* on_arena = google::protobuf::Arena::CreateMessage<TypeParam>(&arena);
  ASSERT_NE(on_arena, nullptr);
  EXPECT_EQ(on_arena->GetArena(), &arena);
  *on_arena = Complete<TypeParam>();
  EXPECT_EQ(PartialBytes(*on_arena), PartialBytes(Complete<TypeParam>()));

  auto* via_new = static_cast<TypeParam*>(TypeParam::default_instance().New(&arena));
  EXPECT_EQ(via_new->GetArena(), &arena);

  // Swapping across an arena and the heap copies; both keep their owners.
  TypeParam heap;
  heap.Swap(on_arena);
  EXPECT_EQ(heap.GetArena(), nullptr);
  EXPECT_EQ(on_arena->GetArena(), &arena);
  EXPECT_EQ(PartialBytes(heap), PartialBytes(Complete<TypeParam>()));
  // The heap message was empty before the swap, so the arena message must now be empty, just as
  // heap now holds the complete content.
  EXPECT_EQ(on_arena->ByteSizeLong(), 0u);
}

TEST(MsgDefaultInstances, BasicPlateInfoSpeedIsSpeedsDefault) {
  const pb::BasicPlateInfo& d = pb::BasicPlateInfo::default_instance();
  EXPECT_FALSE(d.has_speed());
  // Reading an unset submessage returns the default Speed by reference and allocates nothing, so
  // has_speed() stays false.
  EXPECT_EQ(&d.speed(), &pb::Speed::default_instance());
  pb::BasicPlateInfo fresh;
  EXPECT_EQ(&fresh.speed(), &pb::Speed::default_instance());
  // mutable access allocates a Speed of the plate's own.
  EXPECT_NE(fresh.mutable_speed(), &pb::Speed::default_instance());
  // Checked after the mutable access, to show that it did not write into the shared Speed.
  EXPECT_EQ(pb::Speed::default_instance().ByteSizeLong(), 0u);
}

// A getter's default is not presence: netdev reads "eth0" while has_netdev() is false. Nor does a
// default have to be number 0: ALARM_OFF is encoded as 0, yet an unset alarmval reads ALARM_ON.
TEST(MsgDefaultInstances, NonZeroDefaultsReadFromDefaultInstances) {
  EXPECT_EQ(pb::NetworkMessage::default_instance().netdev(), "eth0");
  EXPECT_FALSE(pb::NetworkMessage::default_instance().has_netdev());
  EXPECT_EQ(pb::BasicPlateInfo::default_instance().platecolorname(), "unknown");
  EXPECT_EQ(pb::BasicPlateInfo::default_instance().direction(), -1);
  EXPECT_EQ(pb::BasicPlateInfo::default_instance().anchorboxno(), -1);
  EXPECT_EQ(pb::StatusResponse::default_instance().status(), pb::FAILURE);
  EXPECT_EQ(pb::DeviceInfoResponse::default_instance().status(), pb::FAILURE);
  EXPECT_EQ(pb::AlarmMessage::default_instance().alarmval(), pb::AlarmMessage::ALARM_ON);
  EXPECT_EQ(pb::AppPref::default_instance().preftype(), pb::AppPref::KRTA_BASIC_PREF);
  EXPECT_EQ(pb::DeviceAttrs::default_instance().deviceattrtype(), pb::DeviceAttrs::ISP_Exposure_Attr);
  EXPECT_EQ(pb::OSDMessage::default_instance().position(), pb::OSDMessage::LEFT_TOP);
  EXPECT_EQ(pb::PlateInfoRequest::default_instance().plateinfos_size(), 0);
  EXPECT_EQ(pb::UpgradeFile::default_instance().upgraderequests_size(), 0);
  // An absent string reads the same text object as the default instance's.
  pb::NetworkMessage n;
  EXPECT_EQ(&n.netdev(), &pb::NetworkMessage::default_instance().netdev());
}

// Default instances are constant-initialised in 3.21: usable from a static
// initialiser of another translation unit, before main().
const bool kReadBeforeMain =
    pb::BasicPlateInfo::default_instance().platecolorname() == "unknown" &&
    pb::StatusResponse::default_instance().status() == pb::FAILURE &&
    !pb::BasicPlateInfo::default_instance().speed().has_value();

// The flag was computed during static initialisation; the test only reports it. A wrong value read
// that early would have left it false.
TEST(MsgDefaultInstances, UsableDuringStaticInitialisation) { EXPECT_TRUE(kReadBeforeMain); }

}  // namespace
}  // namespace msgtest
