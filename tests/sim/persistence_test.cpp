// The state outlives the process: a clean restart keeps everything, and a
// SIGKILL in the middle of uploads keeps every acknowledged byte.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "sim_test_support.h"

namespace tessadon_test {
namespace {

// True only when the call itself succeeded and the reply carries code OK. A refused upload and a
// broken connection both give false, which is what ends the uploader threads after the kill.
bool Upload(Stub* stub, const pb::UpgradeRequest& request) {
  Deadline context(std::chrono::seconds(5));
  pb::UpgradeResponse response;
  return stub->upgrade(&context, request, &response).ok() &&
         response.code() == pb::UpgradeResponse::OK;
}

using PersistenceTest = LoggedInSim;

TEST_F(PersistenceTest, ARestartKeepsEverySetting) {
  Start();
  pb::NetworkMessage network;
  network.set_netdev("eth1");
  network.set_ip("10.9.8.7");
  network.set_netmask("255.255.255.128");
  network.set_bootp("dhcp");
  ASSERT_EQ(Set(&Stub::set_device_network, network), pb::SUCCESS);
  pb::AnchorBoxMessage box;
  box.set_xmin(1.25f);
  box.set_ymin(2);
  box.set_xmax(300);
  box.set_ymax(400.5f);
  ASSERT_EQ(Set(&Stub::set_anchor_box, box), pb::SUCCESS);
  pb::AppPref pref;
  pref.set_preftype(pb::AppPref::KRTA_CLOUD_SERVER_PREF);
  pref.set_prefbytes("cloud");
  ASSERT_EQ(Set(&Stub::set_app_pref, pref), pb::SUCCESS);
  pb::RawData iic;
  iic.set_data("eeprom");
  ASSERT_EQ(Set(&Stub::write_iic_user_data, iic), pb::SUCCESS);
  ASSERT_TRUE(Upload(stub_.get(), UpgradeChunk("fw.bin", "abc", false)));
  ASSERT_TRUE(Upload(stub_.get(), UpgradeChunk("fw.bin", "def", true)));
  // The baseline is read while the simulator still runs, with six bytes of fw.bin uploaded.
  const nlohmann::json before = StateOf(state_.path());
  ASSERT_EQ(sim_->Stop(), 0);

  // Assigning a new process to the same state folder is the restart; nothing but that folder
  // carries the values over.
  sim_ = std::make_unique<SimProcess>(state_.path());
  ASSERT_TRUE(sim_->started()) << sim_->Log();
  stub_ = sim_->Client(true);  // the user survives too
  ASSERT_NE(stub_, nullptr);
  pb::NetworkMessage got_network;
  ASSERT_TRUE(Get(&Stub::get_device_network, pb::EmptyMessage(), &got_network).ok());
  EXPECT_EQ(got_network.SerializeAsString(), network.SerializeAsString());
  pb::AnchorBoxMessage got_box;
  ASSERT_TRUE(Get(&Stub::get_anchor_box, pb::EmptyMessage(), &got_box).ok());
  EXPECT_EQ(got_box.SerializeAsString(), box.SerializeAsString());
  pb::AppPref got_pref;
  ASSERT_TRUE(Get(&Stub::get_app_pref, pref, &got_pref).ok());
  EXPECT_EQ(got_pref.prefbytes(), "cloud");
  // An append must go on from the bytes of the former process: abc, def and ghi give nine bytes in
  // one file.
  ASSERT_TRUE(Upload(stub_.get(), UpgradeChunk("fw.bin", "ghi", true)));
  EXPECT_EQ(ReadWholeFile(state_.path() / "files" / "fw.bin"), "abcdefghi");

  nlohmann::json after = StateOf(state_.path());
  // The boot count is the one setting a restart may change, so it is checked for exactly one more
  // and then taken out of both sides.
  EXPECT_EQ(after["settings"]["boots"], before["settings"]["boots"].get<int>() + 1);
  after["settings"].erase("boots");
  nlohmann::json expected = before;
  expected["settings"].erase("boots");
  // The uploads differ by the ghi chunk sent after the baseline was read, so they are left out of
  // the comparison.
  after.erase("uploads");
  expected.erase("uploads");
  EXPECT_EQ(after, expected);
}

TEST_F(PersistenceTest, ATornAppendIsCutBackToTheAcknowledgedLength) {
  Start();
  ASSERT_TRUE(Upload(stub_.get(), UpgradeChunk("fw.bin", "0123", false)));
  ASSERT_TRUE(Upload(stub_.get(), UpgradeChunk("fw.bin", "4567", true)));
  ASSERT_EQ(sim_->Stop(), 0);
  // What a crash between the data write and its acknowledgement leaves.
  {
    // Each stream is a temporary that closes at the end of its statement, so the bytes are in
    // place before the simulator starts. Here 8 acknowledged bytes grow to 18.
    std::ofstream(state_.path() / "files" / "fw.bin", std::ios::app) << "half a chu";
    std::ofstream(state_.path() / ".settings.json.tmp123-456") << "{";
    std::ofstream(state_.path() / "tmp" / "upload-1-2") << "unfinished NEW";
  }
  sim_ = std::make_unique<SimProcess>(state_.path());
  ASSERT_TRUE(sim_->started()) << sim_->Log();
  // Checked before a client calls, so the clean-up has to be part of starting.
  EXPECT_EQ(ReadWholeFile(state_.path() / "files" / "fw.bin"), "01234567");
  EXPECT_FALSE(std::filesystem::exists(state_.path() / ".settings.json.tmp123-456"));
  EXPECT_TRUE(std::filesystem::is_empty(state_.path() / "tmp"));
  stub_ = sim_->Client(true);
  // The new chunk must land at offset 8, right after the acknowledged bytes, with no trace of the
  // torn ones.
  ASSERT_TRUE(Upload(stub_.get(), UpgradeChunk("fw.bin", "89", true)));
  EXPECT_EQ(ReadWholeFile(state_.path() / "files" / "fw.bin"), "0123456789");
}

// Byte i of a chunk is the low byte of chunk * 131 + i, so chunk 0 starts with 0, chunk 1 with 131
// and chunk 2 with 6. Neighbouring chunks differ, so a lost, doubled or swapped one shows up.
std::string Pattern(int chunk, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((chunk * 131 + i) & 0xff);
  return bytes;
}

TEST_F(PersistenceTest, AKillDuringConcurrentUploadsKeepsEveryAcknowledgedChunk) {
  Start();
  constexpr std::size_t kChunk = 8192;
  constexpr int kFiles = 3;
  // Slot f is written only by uploader f and counts the chunks of its file that were answered.
  std::array<std::atomic<int>, kFiles> acknowledged{};
  std::atomic<bool> stop{false};
  std::vector<std::thread> uploaders;
  for (int f = 0; f < kFiles; ++f) {
    // f is captured by value because the loop changes it. The rest is shared by reference, so the
    // threads must be joined before sim_ is replaced below.
    uploaders.emplace_back([&, f] {
      auto stub = sim_->Client(true);
      if (!stub) return;
      const std::string name = "file" + std::to_string(f);
      for (int chunk = 0; !stop; ++chunk) {
        if (!Upload(stub.get(), UpgradeChunk(name, Pattern(chunk, kChunk), chunk > 0))) return;
        // Stored only after a good answer, so the count can lag behind the file on disk but not
        // run ahead of it.
        acknowledged[f] = chunk + 1;
      }
    });
  }
  // The kill has to hit running uploads, so wait until each file has five chunks. If the time runs
  // out first, the check on acked below fails.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until &&
         std::any_of(acknowledged.begin(), acknowledged.end(), [](auto& a) { return a < 5; }))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  sim_->process().Signal(SIGKILL);
  ChildResult result;
  ASSERT_TRUE(sim_->process().Wait(std::chrono::seconds(10), &result));
  EXPECT_EQ(result.term_signal, SIGKILL);
  stop = true;
  // After the joins the counts no longer change and can be held against the files.
  for (auto& t : uploaders) t.join();

  sim_ = std::make_unique<SimProcess>(state_.path());
  ASSERT_TRUE(sim_->started()) << sim_->Log();
  for (int f = 0; f < kFiles; ++f) {
    const std::string bytes = ReadWholeFile(state_.path() / "files" / ("file" + std::to_string(f)));
    const std::size_t acked = static_cast<std::size_t>(acknowledged[f].load());
    ASSERT_GE(acked, 5u);
    // Whole chunks only: the acknowledged ones, perhaps one more that was
    // done but not yet answered.
    ASSERT_EQ(bytes.size() % kChunk, 0u) << "file " << f;
    // With 5 chunks acknowledged the size must lie between 40960 and 49152 bytes. An uploader
    // sends one chunk at a time, so at most one can be unanswered.
    ASSERT_GE(bytes.size(), acked * kChunk) << "file " << f;
    ASSERT_LE(bytes.size(), (acked + 1) * kChunk) << "file " << f;
    for (std::size_t c = 0; c < bytes.size() / kChunk; ++c)
      ASSERT_EQ(bytes.substr(c * kChunk, kChunk), Pattern(static_cast<int>(c), kChunk))
          << "file " << f << " chunk " << c;
  }
  EXPECT_FALSE(StateOf(state_.path()).is_null());
}

}  // namespace
}  // namespace tessadon_test
