// The simulator as the camera side of DeviceCommunication: plate reports
// reach a management server set by set_managment_server.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "sim_test_support.h"

namespace tessadon_test {
namespace {

// A management server for the tests, registered with a gRPC server it owns. A post is counted on
// arrival, held for its delay without the lock, then either refused or stored. Handlers run on
// gRPC's threads while the test reads the results, so the changing state sits behind mutex_ and
// the getters return copies.
class ReportReceiver : public pb::DeviceCommunication::Service {
 public:
  // port 0: any free port. Every post is answered after `delay`.
  explicit ReportReceiver(int port = 0,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : delay_(delay) {
    grpc::ServerBuilder builder;
    // gRPC writes the bound port to port_. If the port cannot be bound, BuildAndStart returns null
    // and port_ stays 0, which is what the tests' checks on port() catch.
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                             grpc::InsecureServerCredentials(), &port_);
    // 64 MiB. gRPC's default limit for a received message is 4 MiB, and a report carries a whole
    // image.
    builder.SetMaxReceiveMessageSize(64 << 20);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~ReportReceiver() override {
    // Cancels open calls at once and blocks until the handlers have returned. This has to happen
    // here: mutex_ and the containers are declared after server_, so they are destroyed before it,
    // and a handler still running would use them.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  int port() const { return port_; }

  // The first `count` distinct reports (by their first seq) are answered
  // FAILURE, however often they come.
  void RefuseFirst(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_first_ = count;
  }
  std::size_t refusals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
  }

  // The next `count` posts are answered only after `delay`.
  void SlowDown(int count, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    slow_posts_ = count;
    slow_delay_ = delay;
  }

  grpc::Status post_plate_info(grpc::ServerContext* context, const pb::PlateInfoRequest* request,
                               pb::StatusResponse* response) override {
    std::chrono::milliseconds delay = delay_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arrivals_.push_back(std::chrono::steady_clock::now());
      // The increment happens inside the call to max, so this post counts towards its own maximum.
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      // The peer string includes the client's port, so the set holds one entry per connection and
      // not one per host.
      peers_.insert(context->peer());
      if (slow_posts_ > 0) {
        --slow_posts_;
        delay = slow_delay_;
      }
    }
    // Slept without the lock. Holding it would let posts through one by one, and max_in_flight_
    // could not rise above 1.
    std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(mutex_);
    --in_flight_;
    // A report with no plates has no seq of its own, so -1 stands for it.
    const int seq = request->plateinfos_size() > 0 ? request->plateinfos(0).seq() : -1;
    // After RefuseFirst(2), the first two distinct seqs enter refused_. A third finds the set at
    // size 2 and is accepted, while a repeat of either of the two is found in the set and refused
    // again.
    if (refused_.count(seq) != 0 || static_cast<int>(refused_.size()) < refuse_first_) {
      refused_.insert(seq);
      ++refusals_;
      response->set_status(pb::FAILURE);
      // A refusal is a call that succeeds with FAILURE in its body, unlike a call that breaks or
      // times out.
      return grpc::Status::OK;
    }
    // Reached even if the client's deadline passed during the sleep, so one report can be stored
    // several times. Tests that count reports have to allow for such copies.
    reports_.push_back(*request);
    changed_.notify_all();
    response->set_status(pb::SUCCESS);
    return grpc::Status::OK;
  }

  // Waits until `count` reports have come; false at the timeout.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait, so reports that came earlier count too.
    // Refused posts are not stored and do not add to the count.
    return changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
  }
  std::vector<pb::PlateInfoRequest> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  // When each post came in, answered or not.
  std::vector<std::chrono::steady_clock::time_point> arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  int max_in_flight() {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_in_flight_;
  }
  int in_flight() {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_;
  }
  std::size_t peers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_.size();
  }

 private:
  // Set once in the constructor and not changed after, so handlers read it without the lock.
  const std::chrono::milliseconds delay_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pb::PlateInfoRequest> reports_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  int slow_posts_ = 0;
  std::chrono::milliseconds slow_delay_{0};
  std::set<std::string> peers_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  int refuse_first_ = 0;
  // First seqs of the refused reports, a set so that a repeated post does not use up another
  // refusal.
  std::set<int> refused_;
  std::size_t refusals_ = 0;
};

using PlateReportTest = LoggedInSim;

pb::ManagementServerRequest Server(int port) {
  pb::ManagementServerRequest r;
  r.set_ip("127.0.0.1");
  r.set_port(port);
  return r;
}

// A port nobody serves on.
int ClosedPort() {
  // The probe binds a free port and gives it up when it is destroyed on return. Posts to that port
  // fail until a test starts a receiver on it.
  ReportReceiver probe;
  return probe.port();
}

// The seq of each report's first plate: a report's identity across copies.
std::vector<int> FirstSeqs(const std::vector<pb::PlateInfoRequest>& reports) {
  std::vector<int> seqs;
  for (const pb::PlateInfoRequest& report : reports)
    seqs.push_back(report.plateinfos_size() > 0 ? report.plateinfos(0).seq() : -1);
  return seqs;
}

// `status`'s plate_reports once `done` holds of them, or the last seen.
nlohmann::json ReportCountsWhen(const std::filesystem::path& state,
                                const std::function<bool(const nlohmann::json&)>& done) {
  nlohmann::json counts;
  // Up to 100 tries 100 ms apart: about ten seconds, plus the time the status queries take.
  for (int i = 0; i < 100; ++i) {
    nlohmann::json status = StateOf(state);
    // A status that could not be read leaves the earlier counts in place, so the caller can still
    // print something useful when its check fails.
    if (status.is_object()) counts = status["plate_reports"];
    if (counts.is_object() && done(counts)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return counts;
}

TEST_F(PlateReportTest, EverySnapshotPostsABelievableReport) {
  Start();
  ReportReceiver receiver;
  ASSERT_GT(receiver.port(), 0);
  pb::AnchorBoxMessage box;
  box.set_xmin(400);
  box.set_ymin(500);
  box.set_xmax(1500);
  box.set_ymax(1000);
  ASSERT_EQ(Set(&Stub::set_anchor_box, box), pb::SUCCESS);
  EXPECT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS);  // no server: nowhere
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(receiver.port())), pb::SUCCESS);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS);
  ASSERT_TRUE(receiver.WaitFor(6)) << sim_->Log();

  // Four posters send at once, so reports arrive in any order: the plates'
  // seqs, put in order, must run on without a gap or a repeat.
  const std::vector<pb::PlateInfoRequest> reports = receiver.reports();
  // Six and not seven: the snapshot taken before a server was set must not turn up later.
  EXPECT_EQ(reports.size(), 6u);
  std::vector<int> seqs;
  for (const pb::PlateInfoRequest& report : reports) {
    // Every required field has to be set; the field checks below would not notice one that is
    // missing.
    ASSERT_TRUE(report.IsInitialized());
    const std::string& jpeg = report.imagebuffer();
    ASSERT_GT(jpeg.size(), 1000u);
    // A JPEG opens with the bytes ff d8 ff and closes with ff d9, so this catches an image that
    // was cut short.
    EXPECT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff");
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xff\xd9");
    ASSERT_GE(report.plateinfos_size(), 1);
    ASSERT_LE(report.plateinfos_size(), 2);
    for (const pb::BasicPlateInfo& plate : report.plateinfos()) {
      EXPECT_EQ(plate.plateno().size(), 7u);
      EXPECT_EQ(plate.platenobytes(), plate.plateno());
      EXPECT_NE(plate.platecolorname(), "unknown");
      EXPECT_GE(plate.xmin(), box.xmin());
      EXPECT_GE(plate.ymin(), box.ymin());
      EXPECT_LE(plate.xmax(), box.xmax());
      EXPECT_LE(plate.ymax(), box.ymax());
      EXPECT_LT(plate.xmin(), plate.xmax());
      EXPECT_LT(plate.ymin(), plate.ymax());
      EXPECT_GT(plate.confidence(), 0.5f);
      EXPECT_LE(plate.confidence(), 1.0f);
      seqs.push_back(plate.seq());
    }
    // A report's own plates are consecutive.
    for (int i = 1; i < report.plateinfos_size(); ++i)
      EXPECT_EQ(report.plateinfos(i).seq(), report.plateinfos(i - 1).seq() + 1);
  }
  std::sort(seqs.begin(), seqs.end());
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << i;
}

TEST_F(PlateReportTest, AFailedPostIsRetriedWithoutHoldingUpCalls) {
  Start();
  int port = 0;
  {
    // Learns a free port and releases it at the end of the block, so that the simulator's first
    // posts find no server there.
    ReportReceiver probe;
    port = probe.port();
  }
  ASSERT_GT(port, 0);
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(port)), pb::SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    Deadline quick(std::chrono::seconds(2));
    pb::StatusResponse response;
    ASSERT_TRUE(stub_->take_snapshot(&quick, pb::EmptyMessage(), &response).ok());
  }
  // Three snapshots within three seconds while no server answers: take_snapshot must not wait for
  // the post it causes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ReportReceiver late(port);
  ASSERT_EQ(late.port(), port);
  // The snapshots were taken before this receiver existed, so a report can get here only by being
  // posted again.
  EXPECT_TRUE(late.WaitFor(1)) << sim_->Log();
}

TEST_F(PlateReportTest, DisconnectStopsReportsAndPeriodicReportsFlowMeanwhile) {
  Start({"--report-every", "1"});
  ReportReceiver receiver;
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(receiver.port())), pb::SUCCESS);
  ASSERT_TRUE(receiver.WaitFor(1, std::chrono::seconds(10)));  // with no snapshot
  // dis_connect returns once a post under way has ended.
  ASSERT_EQ(Set(&Stub::dis_connect, Server(receiver.port())), pb::SUCCESS);
  // No post is under way once dis_connect has returned, so this count is final and can serve as
  // the baseline.
  const std::size_t count = receiver.reports().size();
  EXPECT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS);
  // Covers the snapshot just taken and the periodic reports alike: neither may arrive after the
  // disconnect.
  EXPECT_FALSE(receiver.WaitFor(count + 1, std::chrono::milliseconds(1500)));
}

TEST_F(PlateReportTest, QueuedReportsWaitThroughADisconnectForTheNextServer) {
  const int gone = ClosedPort();
  Start({"--report-deadline-ms", "200"});
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(gone)), pb::SUCCESS);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS);
  ASSERT_EQ(Set(&Stub::dis_connect, Server(gone)), pb::SUCCESS);
  // Neither the failed posts nor the disconnect may take a report out of the queue.
  EXPECT_EQ(StateOf(state_.path())["plate_reports"]["queued"], 2);
  ReportReceiver next;
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(next.port())), pb::SUCCESS);
  ASSERT_TRUE(next.WaitFor(2)) << sim_->Log();
  const std::vector<int> seqs = FirstSeqs(next.reports());
  // Two different seqs, so that two copies of one report do not pass for both.
  EXPECT_EQ(std::set<int>(seqs.begin(), seqs.end()).size(), 2u);
}

TEST_F(PlateReportTest, ABurstAgainstASlowServerLosesNoneAndPostsSeveralAtOnce) {
  Start({"--report-concurrency", "4"});
  ReportReceiver receiver(0, std::chrono::milliseconds(200));
  // The first posts stay long enough for every poster to take one, however
  // slowly the snapshots come on a busy machine.
  receiver.SlowDown(4, std::chrono::seconds(2));
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(receiver.port())), pb::SUCCESS);
  constexpr std::size_t kBurst = 100;
  for (std::size_t i = 0; i < kBurst; ++i)
    ASSERT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS);
  // Four posters need about 2 s for the slow posts and 96 / 4 * 0.2 = 4.8 s for the rest, around 7
  // s in all. The bound leaves ample room for a busy machine.
  ASSERT_TRUE(receiver.WaitFor(kBurst, std::chrono::seconds(60))) << sim_->Log();
  const std::vector<int> seqs = FirstSeqs(receiver.reports());
  EXPECT_EQ(std::set<int>(seqs.begin(), seqs.end()).size(), kBurst);
  // Exactly four: fewer would mean that a poster sat idle during the slow posts, more that the
  // flag was not obeyed.
  EXPECT_EQ(receiver.max_in_flight(), 4);
  EXPECT_EQ(receiver.peers(), 4u);  // a connection per poster
  // The receiver stores a report before the simulator has its answer, so the delivered count can
  // lag behind and is waited for.
  const nlohmann::json counts = ReportCountsWhen(
      state_.path(), [&](const nlohmann::json& c) { return c["delivered"] == kBurst; });
  EXPECT_EQ(counts["delivered"], kBurst) << counts;
  EXPECT_EQ(counts["dropped"], 0) << counts;
  EXPECT_EQ(counts["queued"], 0) << counts;
}

TEST_F(PlateReportTest, AFullQueueDropsTheOldestAndCountsIt) {
  // 256 KiB, or 262144 bytes. The small frame below keeps the images small, so that the queue can
  // hold at least one report while 40 overflow it.
  constexpr std::uint64_t kQueueBytes = 256 << 10;
  const int port = ClosedPort();
  Start({"--report-queue-bytes", std::to_string(kQueueBytes), "--report-deadline-ms", "200",
         "--frame-width", "640", "--frame-height", "480"});
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(port)), pb::SUCCESS);
  constexpr int kSnapshots = 40;
  for (int i = 0; i < kSnapshots; ++i)
    ASSERT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS);
  const nlohmann::json counts = StateOf(state_.path())["plate_reports"];
  ASSERT_TRUE(counts.is_object());
  const int queued = counts["queued"].get<int>();
  EXPECT_GE(queued, 1) << counts;
  EXPECT_GE(counts["dropped"].get<int>(), 1) << counts;
  // Nothing can have been delivered yet, so each of the 40 snapshots is either still queued or
  // counted as dropped.
  EXPECT_EQ(queued + counts["dropped"].get<int>(), kSnapshots) << counts;
  EXPECT_LE(counts["queued_bytes"].get<std::uint64_t>(), kQueueBytes) << counts;

  ReportReceiver late(port);
  ASSERT_EQ(late.port(), port);
  // Called for the wait alone: it gives the queue time to drain before the closer look below.
  ReportCountsWhen(state_.path(), [](const nlohmann::json& c) { return c["queued"] == 0; });
  // Posts under way when the server came up end within their deadline; a
  // busy machine may take longer to count them, so the counts are awaited
  // with no post in the server's hands. A post can reach the server and
  // still fail here when its deadline passes first: its report then comes
  // again if it was kept, or comes although it counts as dropped. A report
  // is known by its first seq across copies.
  nlohmann::json after;
  std::vector<pb::PlateInfoRequest> got;
  std::map<int, pb::PlateInfoRequest> distinct;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    after = StateOf(state_.path())["plate_reports"];
    got = late.reports();
    distinct.clear();
    // Keyed by first seq, the map folds copies into one entry and puts the reports in the order
    // they were taken.
    for (const pb::PlateInfoRequest& report : got) distinct[report.plateinfos(0).seq()] = report;
    // Ends at the time limit, or once three things hold together: no post in the receiver's hands,
    // at least as many distinct reports as were counted delivered, and delivered plus dropped at
    // 40.
    if (std::chrono::steady_clock::now() >= until ||
        (after.is_object() && late.in_flight() == 0 &&
         distinct.size() >= after["delivered"].get<std::size_t>() &&
         after["delivered"].get<int>() + after["dropped"].get<int>() == kSnapshots))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::size_t delivered = after["delivered"].get<std::size_t>();
  EXPECT_EQ(after["delivered"].get<int>() + after["dropped"].get<int>(), kSnapshots) << after;
  EXPECT_GE(distinct.size(), delivered) << after;
  EXPECT_LE(distinct.size(), delivered + 4) << after;  // one post under way per poster
  // Has to be an ASSERT: the erase below steps back `queued` entries from the end and would leave
  // the vector if there were fewer.
  ASSERT_GE(distinct.size(), static_cast<std::size_t>(queued));
  EXPECT_LE(distinct.size(), static_cast<std::size_t>(queued) + 4);
  // The newest reports, one after the other, and nothing after them.
  std::vector<pb::PlateInfoRequest> kept;
  for (const auto& [seq, report] : distinct) kept.push_back(report);
  // Keeps the last `queued` entries. With 6 queued and 8 distinct reports, the two oldest go: they
  // reached the server although they were not in the queue when it was counted.
  kept.erase(kept.begin(), kept.end() - queued);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    const pb::PlateInfoRequest& before = kept[i - 1];
    // A report may hold two plates, so the next one continues from the last plate and not from the
    // first. A gap here would mean that a report was dropped from the middle of the queue.
    EXPECT_EQ(kept[i].plateinfos(0).seq(),
              before.plateinfos(before.plateinfos_size() - 1).seq() + 1);
  }
  ASSERT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS);
  // Counts from got.size() and not from distinct.size(), because WaitFor counts copies as well.
  ASSERT_TRUE(late.WaitFor(got.size() + 1)) << sim_->Log();
  const pb::PlateInfoRequest& newest = kept.back();
  EXPECT_EQ(late.reports().back().plateinfos(0).seq(),
            newest.plateinfos(newest.plateinfos_size() - 1).seq() + 1);
}

TEST_F(PlateReportTest, ARestartedSimulatorDeliversWhatWasQueued) {
  const int port = ClosedPort();
  Start({"--report-deadline-ms", "200"});
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(port)), pb::SUCCESS);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS);
  // Reports left in the queue must neither block a stop nor turn it into a failure.
  ASSERT_EQ(sim_->Stop(), 0) << sim_->Log();
  // Read with no simulator running, so the reports have to be in the state folder and not just in
  // memory.
  EXPECT_EQ(StateOf(state_.path())["plate_reports"]["queued"], 3);

  ReportReceiver late(port);
  ASSERT_EQ(late.port(), port);
  // Started without flags and without another set_managment_server: the server's address has to
  // come from the state folder, like the reports.
  sim_ = std::make_unique<SimProcess>(state_.path());
  ASSERT_TRUE(sim_->started()) << sim_->Log();
  ASSERT_TRUE(late.WaitFor(3)) << sim_->Log();
  const std::vector<int> seqs = FirstSeqs(late.reports());
  EXPECT_EQ(std::set<int>(seqs.begin(), seqs.end()).size(), 3u);
  const nlohmann::json counts =
      ReportCountsWhen(state_.path(), [](const nlohmann::json& c) { return c["queued"] == 0; });
  EXPECT_EQ(counts["delivered"], 3) << counts;
  EXPECT_EQ(counts["queued"], 0) << counts;
}

TEST_F(PlateReportTest, APostThatTimesOutIsSentAgainUntilAnswered) {
  Start({"--report-deadline-ms", "300"});
  ReportReceiver receiver;
  // 900 ms is three times the deadline, so the first two posts time out at the simulator, yet the
  // receiver stores both.
  receiver.SlowDown(2, std::chrono::milliseconds(900));
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(receiver.port())), pb::SUCCESS);
  ASSERT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS);
  // Two copies that timed out and the one that was answered in time.
  ASSERT_TRUE(receiver.WaitFor(3)) << sim_->Log();
  const std::vector<pb::PlateInfoRequest> copies = receiver.reports();
  for (const pb::PlateInfoRequest& copy : copies)
    EXPECT_EQ(copy.SerializeAsString(), copies[0].SerializeAsString());
  const nlohmann::json counts =
      ReportCountsWhen(state_.path(), [](const nlohmann::json& c) { return c["delivered"] == 1; });
  // Three copies arrived, but the report counts as delivered once.
  EXPECT_EQ(counts["delivered"], 1) << counts;
  EXPECT_GE(counts["retried"].get<int>(), 2) << counts;
  EXPECT_EQ(counts["queued"], 0) << counts;
}

TEST_F(PlateReportTest, AServerTooSlowForTheDeadlineIsNotSentTheSameReportOverAndOver) {
  Start({"--report-deadline-ms", "300"});
  // Every post takes 1000 ms against a deadline of 300 ms, so none is answered in time and the
  // simulator keeps retrying.
  ReportReceiver receiver(0, std::chrono::milliseconds(1000));
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(receiver.port())), pb::SUCCESS);
  ASSERT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS);
  ASSERT_TRUE(receiver.WaitFor(1)) << sim_->Log();
  ASSERT_FALSE(receiver.arrivals().empty());
  const auto first = receiver.arrivals().front();
  // Sleeps a little past the 2.5 s window, so that a copy arriving near its end is already
  // recorded when the list is read.
  std::this_thread::sleep_until(first + std::chrono::milliseconds(2600));
  const auto arrivals = receiver.arrivals();
  // Each copy is given twice the deadline after it timed out: at most one
  // every 0.9 s, where a backoff from 200 ms would bring four in 2.5 s.
  const auto window = first + std::chrono::milliseconds(2500);
  const auto copies = std::count_if(arrivals.begin(), arrivals.end(),
                                    [&](const auto& at) { return at < window; });
  // At one copy every 0.9 s they arrive at about 0, 0.9 and 1.8 s; the fourth, at 2.7 s, falls
  // outside the window.
  EXPECT_LE(copies, 3) << copies << " copies in 2.5 s";
}

TEST_F(PlateReportTest, GarbageInTheQueueFolderIsSkippedAndKept) {
  // The folder is made without starting a simulator, so the planted files are there when the first
  // one reads its queue.
  ASSERT_EQ(InitState(state_.path()).exit_code, 0);
  const std::filesystem::path queue = state_.path() / "reports";
  std::filesystem::create_directory(queue);
  TempDir outside;
  const std::filesystem::path target = outside.path() / "target";
  std::ofstream(target) << "outside";
  struct Planted {
    std::string name;
    std::string content;  // empty: made below as something other than a file
    bool kept;
  };
  // What is the simulator's own but broken is removed: files that begin with TSDNRPQ1 and its
  // unfinished temporary file. What it does not recognise stays untouched.
  const std::vector<Planted> planted = {
      {"notes.txt", "not a report", true},
      {"00000000000000000005.report", "hello", true},                 // someone else's
      {"00000000000000000006.report", std::string("TSDNRPQ1\x05", 9), false},  // ours, torn
      {"00000000000000000007.report", std::string("TSDNRPQ1") + std::string(8, '\0') +
                                          std::string(32, 'x'), false},  // digest wrong
      {".00000000000000000008.report.tmp77-1", "half a write", false},
      {"counts.json", "{\"delivered\": \"many\"", true},
  };
  for (const Planted& p : planted) std::ofstream(queue / p.name) << p.content;
  std::filesystem::create_directory(queue / "00000000000000000009.report");
  // Named like a report but pointing out of the queue folder. The link has to survive and its
  // target must be neither changed nor posted.
  std::filesystem::create_symlink(target, queue / "00000000000000000010.report");

  sim_ = std::make_unique<SimProcess>(state_.path());
  ASSERT_TRUE(sim_->started()) << sim_->Log();
  stub_ = sim_->Client(true);
  ReportReceiver receiver;
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(receiver.port())), pb::SUCCESS);
  ASSERT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS);
  ASSERT_TRUE(receiver.WaitFor(1)) << sim_->Log();
  // The snapshot's report is the only one: nothing planted may be posted.
  EXPECT_FALSE(receiver.WaitFor(2, std::chrono::milliseconds(500)));
  const nlohmann::json counts =
      ReportCountsWhen(state_.path(), [](const nlohmann::json& c) { return c["delivered"] == 1; });
  // The planted counts.json is not valid JSON, so counting starts from zero and this delivery
  // makes one.
  EXPECT_EQ(counts["delivered"], 1) << counts;
  EXPECT_EQ(counts["queued"], 0) << counts;

  for (const Planted& p : planted) {
    if (p.name == "counts.json") continue;  // rewritten with the new counts
    EXPECT_EQ(std::filesystem::exists(queue / p.name), p.kept) << p.name;
    if (p.kept) {
      EXPECT_EQ(ReadWholeFile(queue / p.name), p.content) << p.name;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(queue / "00000000000000000009.report"));
  EXPECT_TRUE(std::filesystem::is_symlink(queue / "00000000000000000010.report"));
  EXPECT_EQ(ReadWholeFile(target), "outside");
  EXPECT_NE(sim_->Log().find("00000000000000000005.report is not a queued report"),
            std::string::npos)
      << sim_->Log();
}

TEST_F(PlateReportTest, RefusedReportsHoldUpNoOtherAndAreMovedAside) {
  // As many posters as refused reports: were a refused report retried in
  // place, no poster would be left for the others.
  Start({"--report-concurrency", "2", "--report-max-refusals", "3"});
  ReportReceiver receiver;
  receiver.RefuseFirst(2);
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(receiver.port())), pb::SUCCESS);
  constexpr int kReports = 24;
  for (int i = 0; i < kReports; ++i)
    ASSERT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS) << i;
  // The two refused reports are not stored by the receiver, so 22 of the 24 are awaited.
  ASSERT_TRUE(receiver.WaitFor(kReports - 2, std::chrono::seconds(10)))
      << receiver.reports().size() << " delivered\n"
      << sim_->Log();
  const nlohmann::json counts = ReportCountsWhen(
      state_.path(), [](const nlohmann::json& c) { return c["refused"] == 2 && c["queued"] == 0; });
  EXPECT_EQ(counts["delivered"], kReports - 2) << counts;
  EXPECT_EQ(counts["refused"], 2) << counts;
  EXPECT_EQ(counts["queued"], 0) << counts;
  // Two reports, each posted three times before it is moved aside, as --report-max-refusals asks.
  EXPECT_EQ(receiver.refusals(), 2u * 3u);
  // Kept for the operator, and not posted again after a restart.
  const std::filesystem::path refused = state_.path() / "reports" / "refused";
  std::size_t kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(refused)) {
    EXPECT_EQ(entry.path().extension(), ".report");
    ++kept;
  }
  EXPECT_EQ(kept, 2u);
  EXPECT_EQ(sim_->Stop(), 0) << sim_->Log();
  sim_ = std::make_unique<SimProcess>(state_.path());
  ASSERT_TRUE(sim_->started()) << sim_->Log();
  // 22 reports are stored already, so a single further one would end this wait with true.
  EXPECT_FALSE(receiver.WaitFor(kReports - 1, std::chrono::milliseconds(800)));
  EXPECT_EQ(receiver.refusals(), 2u * 3u);
}

TEST_F(PlateReportTest, AQueueNameOutOfRangeCannotMakeTheIdsWrap) {
  ASSERT_EQ(InitState(state_.path()).exit_code, 0);
  const std::filesystem::path queue = state_.path() / "reports";
  std::filesystem::create_directory(queue);
  // This is 2^64 - 7, which leaves just six larger 64-bit numbers. Ten reports numbered on from it
  // would run past the end and start again at 0.
  const std::string planted = "18446744073709551609.report";
  std::ofstream(queue / planted) << "planted";
  sim_ = std::make_unique<SimProcess>(state_.path());
  ASSERT_TRUE(sim_->started()) << sim_->Log();
  stub_ = sim_->Client(true);
  ReportReceiver receiver;
  ASSERT_EQ(Set(&Stub::set_managment_server, Server(receiver.port())), pb::SUCCESS);
  // More reports than ids were left below the planted one.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(Set(&Stub::take_snapshot, pb::EmptyMessage()), pb::SUCCESS) << i;
  ASSERT_TRUE(receiver.WaitFor(10)) << sim_->Log();
  // The file is left as it was, neither deleted nor overwritten by a new report.
  EXPECT_EQ(ReadWholeFile(queue / planted), "planted");
  EXPECT_NE(sim_->Log().find(planted + " has a number too large"), std::string::npos)
      << sim_->Log();
}

TEST(PlateReportFlags, BadQueueAndPosterValuesAreRefusedByName) {
  TempDir dir;
  // The path is only named here, not created, so that the last check can tell whether a refused
  // start made it.
  const std::string state = (dir.path() / "s").string();
  const std::filesystem::path config = dir.path() / "c.json";
  // The same value as in one of the flag rows: a setting from the config file has to pass the same
  // range check.
  std::ofstream(config) << R"({"report-concurrency": 65})";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--report-concurrency", "0"}, "--report-concurrency"},
      {{"--report-concurrency", "65"}, "--report-concurrency"},
      {{"--report-queue-bytes", "1000"}, "--report-queue-bytes"},
      {{"--report-queue-bytes", "-5"}, "--report-queue-bytes"},
      {{"--report-queue-bytes", "lots"}, "--report-queue-bytes"},
      {{"--report-deadline-ms", "0"}, "--report-deadline-ms"},
      {{"--report-max-refusals", "0"}, "--report-max-refusals"},
      {{"--config", config.string()}, "report-concurrency"},
  };
  for (const auto& [flags, named] : cases) {
    std::vector<std::string> argv = {SimPath(), "serve", "--state", state};
    argv.insert(argv.end(), flags.begin(), flags.end());
    ChildResult r = RunChild(argv);
    // Bad usage ends with exit code 2, and the message names the setting at fault: with its dashes
    // for a flag, as a bare key for the config file.
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(flags) << r.err;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
  }
  // The values are checked before any state is written, so a refused start leaves no folder
  // behind.
  EXPECT_FALSE(std::filesystem::exists(state));
}

}  // namespace
}  // namespace tessadon_test
