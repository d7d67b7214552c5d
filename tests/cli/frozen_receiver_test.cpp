// Two receivers on one PostgreSQL database, one of them frozen (SIGSTOP)
// with a written transaction open: the other keeps storing every camera's
// reports while the frozen one's locks last, stores the reports it held once
// the server ended its session, and its threads stay few. Real processes
// throughout: the server, both receivers, cameras posting as the simulator
// does (each report again until it is answered SUCCESS).
//
// TESSADON_FROZEN_WINDOW_S sets how long the other receiver is watched
// (default 24 s); the figures go to stdout.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "camera_stub.h"
#include "cli/store/sql/postgres_connection.h"
#include "cli_harness.h"
#include "postgres_server.h"

namespace tessadon_test {
namespace {

namespace hisi = ::com::quorvel::tessadon::hisi;
using tessadon::cli::SqlConnection;
using tessadon::cli::SqlRow;
using Clock = std::chrono::steady_clock;

// The simulator's default: how long a camera waits for an answer before it
// posts the report again.
constexpr auto kPostDeadline = std::chrono::seconds(5);
constexpr auto kSlice = std::chrono::seconds(5);
// The receiver starts with about 30 threads and stays under 45 here: one
// per call under way, and for a moment a few per batch syncing its image
// folders (the room above that). Waiting on the frozen one's locks without
// end, it grew past 150 in two minutes.
constexpr int kThreadBound = 100;

hisi::PlateInfoRequest Report(const std::string& tag) {
  hisi::PlateInfoRequest report;
  report.set_imagebuffer("\xFF\xD8\xFF " + tag);
  hisi::BasicPlateInfo* info = report.add_plateinfos();
  info->set_plateno(tag);
  info->set_platenobytes(tag);
  info->set_platecolorname("yellow");
  info->set_xmin(10);
  info->set_ymin(20);
  info->set_xmax(110);
  info->set_ymax(50);
  info->set_confidence(0.5f);
  return report;
}

int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

std::vector<SqlRow> Rows(SqlConnection* db, const std::string& sql) {
  std::vector<SqlRow> rows;
  std::string error;
  EXPECT_TRUE(db->Exec(sql, {}, &rows, &error)) << sql << ": " << error;
  return rows;
}

std::int64_t Count(SqlConnection* db, const std::string& sql) {
  const std::vector<SqlRow> rows = Rows(db, sql);
  return rows.empty() ? -1 : tessadon::cli::AsInt(rows[0][0]);
}

std::chrono::seconds Window() {
  const char* text = std::getenv("TESSADON_FROZEN_WINDOW_S");
  const int seconds = text == nullptr ? 0 : std::atoi(text);
  return std::chrono::seconds(seconds > 0 ? seconds : 24);
}

// Cameras on one receiver, each on a connection of its own, posting its
// reports one after another: a FAILURE or a passed deadline posts the same
// report again, a SUCCESS the next one after `interval`. Each posts `tags`
// (one list per camera), then fresh ones named "NAME-N" when `name` is set.
class Cameras {
 public:
  Cameras(const std::string& address, std::vector<std::vector<std::string>> tags,
          std::vector<std::string> names, std::chrono::milliseconds interval)
      : cameras_(std::max(tags.size(), names.size())) {
    tags.resize(cameras_.size());
    names.resize(cameras_.size());
    for (std::size_t c = 0; c < cameras_.size(); ++c) {
      threads_.emplace_back([this, address, c, mine = tags[c], name = names[c], interval] {
        auto stub = CameraStub(address);
        for (std::size_t n = 0; (n < mine.size() || !name.empty()) && n < 100000; ++n) {
          const std::string tag = n < mine.size() ? mine[n] : name + "-" + std::to_string(n);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            cameras_[c].pending = tag;
          }
          if (!PostUntilSuccess(stub.get(), c, tag)) return;
          std::this_thread::sleep_for(interval);
        }
      });
    }
  }
  ~Cameras() { Stop(); }

  // No camera posts again; the calls under way end within their deadline.
  void Halt() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  void Stop() {
    Halt();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  // The reports posted and not (yet) answered SUCCESS.
  std::vector<std::string> Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> pending;
    for (const Camera& camera : cameras_) {
      if (!camera.pending.empty()) pending.push_back(camera.pending);
    }
    return pending;
  }

  struct Camera {
    std::string pending;
    std::vector<std::string> acknowledged;
    std::vector<Clock::time_point> acknowledged_at;
    int failures = 0;  // answered FAILURE
    int timeouts = 0;  // not answered within the deadline
  };
  std::vector<Camera> Figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cameras_;
  }

 private:
  bool PostUntilSuccess(hisi::DeviceCommunication::Stub* stub, std::size_t c,
                        const std::string& tag) {
    const hisi::PlateInfoRequest report = Report(tag);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + kPostDeadline);
      hisi::StatusResponse response;
      const grpc::Status status = stub->post_plate_info(&context, report, &response);
      std::lock_guard<std::mutex> lock(mutex_);
      Camera& camera = cameras_[c];
      if (status.ok() && response.status() == hisi::SUCCESS) {
        camera.pending.clear();
        camera.acknowledged.push_back(tag);
        camera.acknowledged_at.push_back(Clock::now());
        return true;
      }
      ++(status.ok() ? camera.failures : camera.timeouts);
      if (stop_) return false;
    }
    return false;
  }

  std::mutex mutex_;
  bool stop_ = false;
  std::vector<Camera> cameras_;
  std::vector<std::thread> threads_;
};

TEST(FrozenReceiver, TheOtherReceiverKeepsStoringAndStoresTheHeldReportsOnceTheLocksAreGone) {
  std::string why;
  PostgresServer* server = PostgresServer::Shared(&why);
  if (server == nullptr) GTEST_SKIP() << "no PostgreSQL for this test: " << why;
  const std::string store = server->NewDatabase();
  const tessadon::cli::PostgresLimits limits;
  const std::chrono::seconds window = Window();
  const auto lock_timeout = std::chrono::milliseconds(limits.lock_timeout_ms);
  const auto idle_timeout = std::chrono::milliseconds(limits.idle_in_transaction_timeout_ms);
  ASSERT_GT(window, lock_timeout + idle_timeout + kSlice) << "TESSADON_FROZEN_WINDOW_S too short";

  TempDir dir;
  std::string error;
  // The test's own session; A's sessions carry a name of their own, B's the
  // receiver's.
  std::unique_ptr<SqlConnection> db =
      tessadon::cli::OpenPostgres(store + "&application_name=frozen-test", &error);
  ASSERT_NE(db, nullptr) << error;
  Listener a({"--store", store + "&application_name=receiver-a"}, dir.path() / "a");
  Listener b({"--store", store}, dir.path() / "b");

  // A, stopped while one of its sessions holds rows of reports it has not
  // committed; tried again when the stop came between transactions.
  std::unique_ptr<Cameras> on_a;
  std::vector<std::string> held;
  std::set<std::string> acknowledged;
  auto keep = [&acknowledged](Cameras* cameras) {
    for (const Cameras::Camera& camera : cameras->Figures()) {
      acknowledged.insert(camera.acknowledged.begin(), camera.acknowledged.end());
    }
  };
  int attempts = 0;
  for (; attempts < 20 && held.empty(); ++attempts) {
    std::vector<std::string> names;
    for (int c = 0; c < 8; ++c) {
      names.push_back("A" + std::to_string(attempts) + "." + std::to_string(c));
    }
    on_a = std::make_unique<Cameras>(a.address(), std::vector<std::vector<std::string>>{}, names,
                                     std::chrono::milliseconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 37 * attempts));
    ASSERT_TRUE(a.process().Signal(SIGSTOP));
    // Long enough for a statement under way to end: what is open then stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::int64_t holding = Count(
        db.get(),
        "SELECT COUNT(*) FROM pg_stat_activity s JOIN pg_locks l ON l.pid = s.pid "
        "WHERE s.application_name = 'receiver-a' AND s.state = 'idle in transaction' "
        "AND l.relation = 'reports'::regclass AND l.granted");
    if (holding > 0) {
      on_a->Halt();
      held = on_a->Pending();
    } else {
      ASSERT_TRUE(a.process().Signal(SIGCONT));
      on_a->Stop();
      keep(on_a.get());
    }
  }
  ASSERT_FALSE(held.empty()) << "A was never stopped inside a transaction, " << attempts
                             << " attempts";
  const auto frozen = Clock::now();

  // The cameras of A's unanswered reports post them to B; six other cameras
  // post fresh reports to B all along.
  std::vector<std::vector<std::string>> retried;
  for (const std::string& tag : held) retried.push_back({tag});
  Cameras retrying(b.address(), retried, {}, std::chrono::milliseconds(0));
  const std::vector<std::string> others = {"cam0", "cam1", "cam2", "cam3", "cam4", "cam5"};
  Cameras on_b(b.address(), {}, others, std::chrono::milliseconds(50));
  const auto start = Clock::now();
  struct Sample {
    Clock::duration at;
    std::int64_t stored;
    int threads;
  };
  std::vector<Sample> samples = {{{}, 0, ThreadsOf(b.process().pid())}};
  std::int64_t b_sessions = 0;
  while (Clock::now() - start < window) {
    const int second = static_cast<int>(samples.size());
    std::this_thread::sleep_until(start + second * std::chrono::seconds(1));
    samples.push_back({Clock::now() - start,
                       Count(db.get(), "SELECT COUNT(*) FROM plates WHERE plate_no LIKE 'cam%'"),
                       ThreadsOf(b.process().pid())});
    b_sessions = std::max(b_sessions, Count(db.get(),
                                            "SELECT COUNT(*) FROM pg_stat_activity "
                                            "WHERE application_name = 'tessadon'"));
  }
  on_b.Stop();
  const auto retried_until = Clock::now() + std::chrono::seconds(10);
  while (!retrying.Pending().empty() && Clock::now() < retried_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const bool held_stored_in_window = retrying.Pending().empty();
  retrying.Stop();
  const int threads_end = ThreadsOf(b.process().pid());

  // A again: the server ended its session, so that batch fails; a fresh
  // connection stores the next.
  ASSERT_TRUE(a.process().Signal(SIGCONT));
  on_a->Stop();
  Cameras after_thaw(a.address(), {{"thawed"}}, {}, std::chrono::milliseconds(0));
  const auto thaw_until = Clock::now() + std::chrono::seconds(30);
  while (!after_thaw.Pending().empty() && Clock::now() < thaw_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  after_thaw.Stop();

  // The figures.
  const std::vector<Cameras::Camera> retried_figures = retrying.Figures();
  const std::vector<Cameras::Camera> other_figures = on_b.Figures();
  int held_failures = 0, held_timeouts = 0, other_failures = 0, other_timeouts = 0;
  std::printf("A frozen after %d attempt(s) holding %zu camera(s)' reports; window %llds\n",
              attempts, held.size(), static_cast<long long>(window.count()));
  for (std::size_t c = 0; c < held.size(); ++c) {
    const Cameras::Camera& camera = retried_figures[c];
    held_failures += camera.failures;
    held_timeouts += camera.timeouts;
    const double after =
        camera.acknowledged_at.empty()
            ? -1
            : std::chrono::duration<double>(camera.acknowledged_at[0] - frozen).count();
    std::printf("  held %s: FAILURE %d, no answer %d, SUCCESS %.1fs after the freeze\n",
                held[c].c_str(), camera.failures, camera.timeouts, after);
  }
  for (std::size_t c = 0; c < others.size(); ++c) {
    other_failures += other_figures[c].failures;
    other_timeouts += other_figures[c].timeouts;
    std::printf("  %s: stored %zu, FAILURE %d, no answer %d\n", others[c].c_str(),
                other_figures[c].acknowledged.size(), other_figures[c].failures,
                other_figures[c].timeouts);
  }
  int peak = 0;
  for (const Sample& sample : samples) peak = std::max(peak, sample.threads);
  std::printf("  other cameras in all: FAILURE %d, no answer %d\n", other_failures, other_timeouts);
  std::printf("B threads: start %d, peak %d, end %d\n", samples.front().threads, peak,
              threads_end);
  std::printf("B stored of the other cameras, per second:");
  for (std::size_t i = 1; i < samples.size(); ++i) {
    std::printf(" %lld", static_cast<long long>(samples[i].stored - samples[i - 1].stored));
  }
  std::printf("\n");
  std::fflush(stdout);

  // What must hold.
  EXPECT_GT(held_failures + held_timeouts, 0) << "B never met A's locks";
  EXPECT_TRUE(held_stored_in_window) << "B did not store the reports A held";
  for (const Cameras::Camera& camera : retried_figures) {
    acknowledged.insert(camera.acknowledged.begin(), camera.acknowledged.end());
  }
  for (const Cameras::Camera& camera : other_figures) {
    acknowledged.insert(camera.acknowledged.begin(), camera.acknowledged.end());
  }
  keep(on_a.get());
  keep(&after_thaw);
  EXPECT_EQ(after_thaw.Pending(), std::vector<std::string>{}) << "A did not recover";
  // B goes on storing the others' reports in every slice once the first
  // lock wait has ended.
  for (auto from = lock_timeout; from + kSlice <= window; from += kSlice) {
    std::int64_t before = -1, after = -1;
    for (const Sample& sample : samples) {
      if (sample.at <= from) before = sample.stored;
      if (sample.at <= from + kSlice) after = sample.stored;
    }
    EXPECT_GT(after, before) << "B stored nothing between "
                             << std::chrono::duration<double>(from).count() << "s and "
                             << std::chrono::duration<double>(from + kSlice).count() << "s";
  }
  EXPECT_LE(peak, kThreadBound);
  EXPECT_GT(b_sessions, 0) << "no session named tessadon";

  std::set<std::string> stored;
  for (const SqlRow& row : Rows(db.get(), "SELECT plate_no FROM plates")) {
    stored.insert(row[0].value_or(""));
  }
  for (const std::string& tag : held) EXPECT_EQ(stored.count(tag), 1u) << "held, lost: " << tag;
  for (const std::string& tag : acknowledged) {
    EXPECT_EQ(stored.count(tag), 1u) << "answered SUCCESS, lost: " << tag;
  }
}

}  // namespace
}  // namespace tessadon_test
