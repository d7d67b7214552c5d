// Many clients at once, each on its own connection, mixing reads and writes:
// every answer is consistent and so is the state afterwards.
#include <atomic>
#include <set>
#include <thread>

#include "sim_test_support.h"

namespace tessadon_test {
namespace {

// Also passed as the number of channels, so client c can use channel c without sharing it.
constexpr int kClients = 16;
constexpr int kRounds = 12;

// The fixed beginning and the closing semicolon make a torn or mixed value recognizable. Value(3,
// 11) is "client 3 round 11;".
std::string Value(int client, int round) {
  return "client " + std::to_string(client) + " round " + std::to_string(round) + ";";
}

TEST(ConcurrentClientsTest, SixteenClientsMixingReadsAndWritesLeaveAConsistentState) {
  TempDir state;
  ASSERT_EQ(InitState(state.path()).exit_code, 0);
  SimProcess sim(state.path(), {"--channels", std::to_string(kClients), "--log-level", "warn"});
  ASSERT_TRUE(sim.started()) << sim.Log();

  // The threads just count what went wrong, and the main thread checks the total once after
  // joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is copied because the loop goes on changing it. The rest is captured by reference and
    // outlives the threads, which are joined before the test returns.
    clients.emplace_back([&, c] {
      auto stub = sim.Client(true);
      if (!stub) {
        ++failures;
        return;
      }
      auto check = [&](bool ok) {
        if (!ok) ++failures;
      };
      const std::string file = "upload-" + std::to_string(c);
      for (int r = 0; r < kRounds; ++r) {
        pb::StatusResponse response;
        {  // its own attribute block: reads back what it wrote
          pb::DeviceAttrs attrs;
          attrs.set_deviceattrtype(pb::DeviceAttrs::LPR_BASIC_PREF);
          attrs.set_channel(c);
          attrs.set_attrbytes(Value(c, r));
          Deadline set;
          check(stub->set_device_attr(&set, attrs, &response).ok() &&
                response.status() == pb::SUCCESS);
          pb::DeviceAttrs got;
          Deadline get;
          check(stub->get_device_attr(&get, attrs, &got).ok() && got.attrbytes() == Value(c, r));
        }
        {  // a shared preference block: always some client's whole value
          pb::AppPref pref;
          pref.set_preftype(pb::AppPref::KRTA_BASIC_PREF);
          pref.set_prefbytes(Value(c, r));
          Deadline set;
          check(stub->set_app_pref(&set, pref, &response).ok() &&
                response.status() == pb::SUCCESS);
          pb::AppPref got;
          Deadline get;
          // Another client may write between this set and get, so the form of the value is checked
          // and not its owner. The prefix test comes first, which keeps back() away from an empty
          // string.
          check(stub->get_app_pref(&get, pref, &got).ok() &&
                got.prefbytes().rfind("client ", 0) == 0 && got.prefbytes().back() == ';');
        }
        {  // its own file, one chunk a round
          pb::UpgradeRequest chunk;
          chunk.set_filename(file);
          chunk.set_binarycontent(Value(c, r));
          // The digest covers this chunk, not the file as it has grown so far.
          chunk.set_sha256(Digest(Value(c, r)));
          // The first round starts the file and the later ones append, so it ends up holding all
          // twelve values in order.
          chunk.set_fileop(r == 0 ? pb::UpgradeRequest::NEW : pb::UpgradeRequest::APPEND);
          // Even clients upload to the models folder and odd ones to files, as the check at the
          // end expects.
          chunk.set_modelresource(c % 2 == 0);
          pb::UpgradeResponse up;
          Deadline call;
          check(stub->upgrade(&call, chunk, &up).ok() && up.code() == pb::UpgradeResponse::OK);
        }
        {  // the shared settings file, written by everyone
          pb::AlarmMessage alarm;
          // Eight clients share each of the two outputs.
          alarm.set_alarmnum(c % 2);
          alarm.set_alarmval(r % 2 ? pb::AlarmMessage::ALARM_ON : pb::AlarmMessage::ALARM_OFF);
          Deadline call;
          check(stub->alarm_out(&call, alarm, &response).ok() && response.status() == pb::SUCCESS);
          pb::DeviceInfoResponse info;
          Deadline read;
          check(stub->get_device_info(&read, pb::EmptyMessage(), &info).ok() &&
                info.status() == pb::SUCCESS);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(sim.Stop(), 0);

  nlohmann::json report = StateOf(state.path());
  ASSERT_FALSE(report.is_null());
  ASSERT_EQ(report["device_attrs"].size(), static_cast<std::size_t>(kClients));
  std::set<int> channels;
  for (const auto& a : report["device_attrs"]) {
    int c = a["channel"];
    channels.insert(c);
    std::string expected = Value(c, kRounds - 1);
    // The last round is 11, so the report must show 18 bytes for clients 0 to 9 and 19 for those
    // with two digits.
    EXPECT_EQ(a["bytes"], expected.size());
  }
  // A set drops duplicates, so 16 entries here mean that no channel was reported twice.
  EXPECT_EQ(channels.size(), static_cast<std::size_t>(kClients));
  for (int c = 0; c < kClients; ++c) {
    std::string expected;
    for (int r = 0; r < kRounds; ++r) expected += Value(c, r);
    const auto path = state.path() / (c % 2 == 0 ? "models" : "files") / ("upload-" + std::to_string(c));
    EXPECT_EQ(ReadWholeFile(path), expected) << c;
  }
  // Every client's last round left its alarm output at that round's value.
  const int last = (kRounds - 1) % 2;
  // Round 11 is odd, so each client's last write is ALARM_ON. Whichever client comes last, its
  // final write is a 1, and the result is [1, 1].
  EXPECT_EQ(report["settings"]["alarm"], nlohmann::json::array({last, last}));
}

}  // namespace
}  // namespace tessadon_test
