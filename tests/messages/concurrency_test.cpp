// Constructing messages, reaching default instances and the enumeration
// helpers from many threads at once.
#include <atomic>
#include <thread>

#include "test_support.h"

namespace msgtest {
namespace {

// Races many threads through first use of the message library, then through shared reads of one
// message. Each worker collects default-instance addresses, enumeration names and the encodings of
// all types into its own slot, and the main thread compares the slots after joining. A second test
// lets the workers serialise, check and copy one const message and counts the differences in an
// atomic. Worker results are read only after the join, so the slots need no lock.
constexpr int kThreads = 16;
constexpr int kRounds = 50;

template <class... T>
std::vector<const void*> DefaultAddresses(::testing::Types<T...>) {
  // The pack expands in list order, so equal positions in two threads' vectors stand for the same
  // type.
  return {static_cast<const void*>(&T::default_instance())...};
}

template <class... T>
std::string BuildAll(::testing::Types<T...>) {
  // The braced list below evaluates its elements from left to right, so the types are appended in
  // list order and two results can be compared as whole strings.
  std::string all;
  // Construct, fill, serialise and parse back every type.
  (void)std::initializer_list<int>{([&] {
    T m;
    m = Complete<T>();
    std::string bytes = PartialBytes(m);
    T back;
    EXPECT_TRUE(back.ParseFromString(bytes));
    all += m.GetTypeName() + ":" + ToHex(PartialBytes(back)) + ";";
  }(), 0)...};
  return all;
}

std::string AllNames() {
  std::string s;
  // The range runs past both ends of the enumerations, so the lookup of numbers without a name is
  // raced as well.
  for (int v = -2; v <= 8; ++v) {
    s += pb::Status_Name(v) + "," + pb::RotationMessage_RotationE_Name(v) + "," +
         pb::WdrSwitchMessage_WdrMode_Name(v) + "," + pb::AppPref_AppPrefType_Name(v) + "," +
         pb::DeviceAttrs_DeviceAttrType_Name(v) + "," + pb::OSDMessage_OSDPosition_Name(v) + "," +
         pb::ColorModeMessage_ColorMode_Name(v) + "," + pb::RecogMode_Mode_Name(v) + "," +
         pb::RecogPref_Mode_Name(v) + "," + pb::RTSPDimRequest_Dimension_Name(v) + "," +
         pb::UpgradeRequest_FileOP_Name(v) + "," + pb::UpgradeResponse_UpgradeCode_Name(v) + "," +
         pb::AlarmMessage_AlarmVal_Name(v) + ";";
  }
  // Read only when the parse succeeds, because a failed parse leaves it unset.
  pb::AppPref_AppPrefType t;
  s += pb::AppPref_AppPrefType_Parse("KRTA_NTP_CONF", &t) ? std::to_string(t) : "x";
  return s;
}

// Every thread starts on the same signal, so that the first uses of the
// default instances and of the name tables really race.
TEST(MsgConcurrency, SixteenThreadsConstructAndReadDefaultsAndNames) {
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  // Sized before the first thread starts: a later resize would move slots while workers write to
  // them.
  std::vector<std::vector<const void*>> addresses(kThreads);
  std::vector<std::string> names(kThreads), built(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      // Alternate the order of first use between threads.
      if (t % 2 == 0) {
        addresses[t] = DefaultAddresses(AllMessageTypes());
        names[t] = AllNames();
      } else {
        names[t] = AllNames();
        addresses[t] = DefaultAddresses(AllMessageTypes());
      }
      for (int r = 0; r < kRounds; ++r) {
        std::string b = BuildAll(AllMessageTypes());
        // The first round is the thread's own reference for the later ones.
        if (r == 0) built[t] = b;
        else if (b != built[t]) ADD_FAILURE() << "thread " << t << " round " << r;
        pb::BasicPlateInfo p;
        // With speed unset the getter must hand out the shared default instance, not a copy.
        if (&p.speed() != &pb::Speed::default_instance()) ADD_FAILURE() << "speed default";
      }
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  // Released only when all 16 workers have reported in, so none has a head start.
  go = true;
  for (auto& th : threads) th.join();

  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(addresses[t], addresses[0]) << t;
    EXPECT_EQ(names[t], names[0]) << t;
    EXPECT_EQ(built[t], built[0]) << t;
  }
  // Equal slots could all be equally empty, so two known names are looked for too.
  EXPECT_NE(names[0].find("FAILURE"), std::string::npos);
  EXPECT_NE(names[0].find("ROTATION_O"), std::string::npos);
}

// Many readers of one const message at once (no writer).
TEST(MsgConcurrency, ConcurrentReadersOfOneMessage) {
  const pb::PlateInfoRequest shared = Complete<pb::PlateInfoRequest>();
  const std::string expected = PartialBytes(shared);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        std::string out;
        if (!shared.SerializeToString(&out) || out != expected) ++mismatches;
        // The sample's second plate carries seq 8.
        if (!shared.IsInitialized() || shared.plateinfos(1).seq() != 8) ++mismatches;
        pb::PlateInfoRequest copy(shared);
        if (copy.ByteSizeLong() != expected.size()) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace msgtest
