// The report store's figures:
//
// - ingest: reports with a 20 KiB and a 256 KiB image from 1, 8, 64 and 250
//   concurrent senders (one thread and channel each, like as many cameras)
//   into `tessadon listen --store sqlite:` and `--store postgresql://`, each
//   report distinct and stored durably before the answer (the stored count is
//   checked after every repetition), against the durable floors: the best of
//   1 and 8 threads appending the same report bytes to one file with an fsync
//   per report, and the disk's bandwidth (dd conv=fdatasync of the same
//   bytes);
// - query: ReportDb::Query for a plate (exact, and a prefix) among a bulk
//   filled database of plate reads, against the same statement run directly
//   on a connection of its own (what the tool adds: its pool and its rows),
//   and against the same query among 10 k plate reads (how it grows).
//
//   store_bench --tool PATH --work DIR [--postgres-ingest URI --postgres-query URI
//               [--postgres-query-small URI]]
//               [--senders N] [--reports N] [--plate-reads N]
//               [--facts FILE] [Google Benchmark flags]
//
// The fill time of each query database goes to the facts file.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "cli/store/sql/sql_store.h"
#include "cli/store/sql/postgres_connection.h"
#include "cli/store/sql/sqlite_connection.h"
#include "common/flags.h"
#include "common/sample_messages.h"
#include "gens/devmgt.grpc.pb.h"
#include "store/plate_fill.h"
#include "upgrade/child.h"

namespace tessadon_bench {
namespace {

namespace fs = std::filesystem;
namespace cli = tessadon::cli;
using Clock = std::chrono::steady_clock;

struct Setup {
  std::string tool;
  fs::path work;
  std::string postgres_ingest, postgres_query, postgres_query_small;
  int senders = 250;     // the most senders of an ingest row
  int reports = 1000;    // posted per repetition of an ingest row, by all its senders
  std::int64_t plate_reads = 1000000;
  std::string facts;
};

Setup g;

// A receiver of the run: its address, stopped at exit, and its store.
struct Receiver {
  pid_t pid = -1;
  std::string address;
  std::string store;
};
std::vector<Receiver> g_receivers;

// The query side of one engine.
struct QueryStore {
  std::unique_ptr<cli::ReportDb> db;
  std::unique_ptr<cli::SqlConnection> direct;  // for the floor
  std::int64_t plate_reads = 0;
};
// Filled with --plate-reads, and with 10 k reads for how a query grows.
QueryStore g_sqlite_query, g_postgres_query, g_sqlite_small, g_postgres_small;
constexpr std::int64_t kSmallPlateReads = 10000;

// A round of senders (a repetition) of the whole run: no report of one is a
// report of another, so that none is a repeat the receiver answers without
// writing.
std::atomic<int> g_round{0};

// Every sender's report differs, in every round: a repeat would be stored
// once only.
class SenderReports {
 public:
  SenderReports(int round, int sender, std::size_t image_bytes)
      : report_(SamplePlateReport(image_bytes)), round_(round), sender_(sender) {}
  const hisi::PlateInfoRequest& Next() {
    std::string& image = *report_.mutable_imagebuffer();
    const std::string tag = std::to_string(round_) + "/" + std::to_string(sender_) + "/" +
                            std::to_string(++sequence_) + "/";
    image.replace(3, tag.size(), tag);
    return report_;
  }

 private:
  hisi::PlateInfoRequest report_;
  int round_;
  int sender_;
  int sequence_ = 0;
};

// How many senders post how many reports each, of which image size.
struct Load {
  int senders;
  int reports_per_sender;
  std::size_t image_bytes;
  int reports() const { return senders * reports_per_sender; }
};

// About g.reports in all, the same for every number of senders.
Load LoadOf(int senders, std::size_t image_bytes) {
  return {senders, std::max(1, (g.reports + senders - 1) / senders), image_bytes};
}

// Runs load.senders threads: each makes its sender with `prepare` (before
// the clock starts), then calls it load.reports_per_sender times. The wall time from
// the moment all are prepared to the last one done; false with the state
// skipped when one fails.
using Sender = std::function<bool()>;
bool RunSenders(benchmark::State& state, const Load& load,
                const std::function<Sender(int)>& prepare, double* seconds) {
  std::mutex mutex;
  std::condition_variable changed;
  int ready = 0;
  bool go = false;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < load.senders; ++s) {
    threads.emplace_back([&, s] {
      Sender send = prepare(s);
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++ready;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
      }
      if (!send) {
        ++failed;
        return;
      }
      for (int r = 0; r < load.reports_per_sender; ++r) {
        if (!send()) {
          ++failed;
          return;
        }
      }
    });
  }
  Clock::time_point start;
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ready == load.senders; });
    start = Clock::now();
    go = true;
    changed.notify_all();
  }
  for (std::thread& thread : threads) thread.join();
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) {
    state.SkipWithError((std::to_string(failed.load()) + " senders failed").c_str());
    return false;
  }
  return true;
}

void CountReports(benchmark::State& state, const Load& load) {
  state.SetItemsProcessed(state.iterations() * load.reports());
  state.counters["senders"] = load.senders;
}

// The reports the receiver's store holds; -1 (and *error) when it cannot
// tell.
std::int64_t StoredReports(cli::SqlConnection* connection, std::string* error) {
  std::vector<cli::SqlRow> rows;
  if (!connection->Exec("SELECT COUNT(*) FROM reports", {}, &rows, error) || rows.empty()) {
    return -1;
  }
  return cli::AsInt(rows[0][0]);
}

void IngestListen(benchmark::State& state, const Receiver* receiver, Load load) {
  std::string error;
  const bool sqlite = receiver->store.rfind("sqlite:", 0) == 0;
  std::unique_ptr<cli::SqlConnection> counter =
      sqlite ? cli::OpenSqlite(receiver->store.substr(7), false, &error)
             : cli::OpenPostgres(receiver->store, &error);
  if (counter == nullptr) {
    state.SkipWithError(("cannot count the stored reports: " + error).c_str());
    return;
  }
  int round = 0;
  const auto prepare = [receiver, &round, &load](int s) -> Sender {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    arguments.SetMaxSendMessageSize(-1);
    auto channel = grpc::CreateCustomChannel(receiver->address,
                                             grpc::InsecureChannelCredentials(), arguments);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) {
      return nullptr;
    }
    auto stub = std::shared_ptr<hisi::DeviceCommunication::Stub>(
        hisi::DeviceCommunication::NewStub(channel));
    auto reports = std::make_shared<SenderReports>(round, s, load.image_bytes);
    return [stub, reports] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
      hisi::StatusResponse reply;
      return stub->post_plate_info(&context, reports->Next(), &reply).ok() &&
             reply.status() == hisi::SUCCESS;
    };
  };
  for (auto _ : state) {
    round = ++g_round;
    const std::int64_t before = StoredReports(counter.get(), &error);
    double seconds = 0;
    if (before < 0 || !RunSenders(state, load, prepare, &seconds)) {
      if (before < 0) state.SkipWithError(("cannot count the stored reports: " + error).c_str());
      break;
    }
    state.SetIterationTime(seconds);
    // Every report of the round is a new row: one answered as a repeat
    // would have cost the receiver nothing.
    const std::int64_t stored = StoredReports(counter.get(), &error) - before;
    if (stored != load.reports()) {
      state.SkipWithError(("the store holds " + std::to_string(stored) + " new reports of the " +
                           std::to_string(load.reports()) + " posted")
                              .c_str());
      break;
    }
  }
  CountReports(state, load);
}

// One file shared by all senders, O_APPEND: the writes serialise on the
// file, and concurrent fsyncs may share a journal commit.
void IngestFsyncFloor(benchmark::State& state, Load load) {
  const fs::path file = g.work / "fsync-floor.bin";
  for (auto _ : state) {
    const int round = ++g_round;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError(("cannot open " + file.string()).c_str());
      break;
    }
    const auto prepare = [fd, round, &load](int s) -> Sender {
      auto reports = std::make_shared<SenderReports>(round, s, load.image_bytes);
      return [fd, reports] {
        const std::string bytes = reports->Next().SerializeAsString();
        return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
               ::fsync(fd) == 0;
      };
    };
    double seconds = 0;
    const bool ok = RunSenders(state, load, prepare, &seconds);
    ::close(fd);
    if (!ok) break;
    state.SetIterationTime(seconds);
  }
  fs::remove(file);
  CountReports(state, load);
}

// The disk's bandwidth: the bytes of the load's reports written by one dd
// and synced once at its end.
void IngestDiskBandwidth(benchmark::State& state, Load load) {
  const fs::path file = g.work / "dd-floor.bin";
  const std::size_t report_bytes = SenderReports(0, 0, load.image_bytes).Next().ByteSizeLong();
  const std::vector<std::string> dd = {
      "/bin/dd", "if=/dev/zero", "of=" + file.string(), "bs=" + std::to_string(report_bytes),
      "count=" + std::to_string(load.reports()), "conv=fdatasync", "status=none"};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const pid_t pid = Spawn(dd, (g.work / "dd.log").string());
    if (pid < 0 || WaitExit(pid) != 0) {
      state.SkipWithError(("dd failed; see " + (g.work / "dd.log").string()).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    fs::remove(file);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(report_bytes) *
                          load.reports());
  CountReports(state, load);
}

// The query's plate cycles so that no two iterations in a row ask the same.
std::string QueriedPlate(const QueryStore& store, std::int64_t iteration) {
  return PlateNumber((iteration * 37) % (store.plate_reads / kReadsPerPlate));
}

// The plate's first seven characters: ten distinct plates, 100 reads.
cli::ReportFilter QueriedFilter(const QueryStore& store, bool prefix, std::int64_t iteration) {
  cli::ReportFilter filter;
  const std::string plate = QueriedPlate(store, iteration);
  filter.plate = prefix ? plate.substr(0, 7) + "*" : plate;
  filter.limit = 1000;
  return filter;
}

std::int64_t ExpectedRows(bool prefix) { return kReadsPerPlate * (prefix ? 10 : 1); }

// What `tessadon reports --plate` runs.
void Query(benchmark::State& state, QueryStore* store, bool prefix) {
  std::int64_t n = 0;
  std::string error;
  for (auto _ : state) {
    std::vector<cli::PlateMatch> matches;
    if (!store->db->Query(QueriedFilter(*store, prefix, ++n), &matches, &error) ||
        static_cast<std::int64_t>(matches.size()) != ExpectedRows(prefix)) {
      state.SkipWithError(error.empty() ? "unexpected number of matches" : error.c_str());
      break;
    }
  }
}

// The same statement with the same parameters on a connection of its own,
// its rows left as the driver gives them.
void DirectSql(benchmark::State& state, QueryStore* store, bool prefix) {
  std::int64_t n = 0;
  std::string error;
  for (auto _ : state) {
    std::vector<cli::SqlParam> params;
    const std::string sql = cli::PlateQueryStatement(QueriedFilter(*store, prefix, ++n),
                                                     store->direct->dialect(), &params);
    std::vector<cli::SqlRow> rows;
    if (!store->direct->Exec(sql, params, &rows, &error) ||
        static_cast<std::int64_t>(rows.size()) != ExpectedRows(prefix)) {
      state.SkipWithError(error.empty() ? "unexpected number of rows" : error.c_str());
      break;
    }
  }
}

bool StartReceiver(const std::string& name, const std::string& store, Receiver* receiver,
                   std::string* error) {
  const fs::path out = g.work / name;
  fs::create_directories(out);
  const fs::path ready = out / "ready";
  receiver->store = store;
  receiver->pid = Spawn({g.tool, "listen", "--listen", "127.0.0.1:0", "--out", out.string(),
                         "--store", store, "--ready-file", ready.string()},
                        (g.work / (name + ".log")).string());
  if (receiver->pid < 0) {
    *error = "cannot start " + g.tool;
    return false;
  }
  g_receivers.push_back(*receiver);
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(ready);
    if (in >> receiver->address) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *error = "tessadon listen --store " + cli::RedactStore(store) + " did not start; see " +
           (g.work / (name + ".log")).string();
  return false;
}

void StopReceivers() {
  for (const Receiver& receiver : g_receivers) {
    ::kill(receiver.pid, SIGTERM);
    WaitExit(receiver.pid);
  }
  g_receivers.clear();
}

struct Fact {
  std::string name;
  double value;
  std::string unit;
};
std::vector<Fact> g_facts;

bool OpenQueryStore(const std::string& engine, const std::string& store, std::int64_t reads,
                    QueryStore* query, std::string* error) {
  const std::string name = "query-" + engine + (reads == g.plate_reads ? "" : "-small");
  query->db = cli::ReportDb::Open(store, {g.work / name, false, true}, error);
  if (query->db == nullptr) return false;
  const bool sqlite = engine == "sqlite";
  query->direct = sqlite ? cli::OpenSqlite(store.substr(7), false, error)
                         : cli::OpenPostgres(store, error);
  if (query->direct == nullptr) return false;
  query->plate_reads = reads;
  // A bulk import keeps the index it grows in memory (64 MiB), not the 2 MiB default.
  if (sqlite && !query->direct->ExecScript("PRAGMA cache_size = -65536", error)) return false;
  const Clock::time_point start = Clock::now();
  if (!FillPlates(query->direct.get(), reads, error)) return false;
  if (reads == g.plate_reads) {
    g_facts.push_back({"store/fill_" + engine + "_ms",
                       std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                       "ms"});
  }
  return true;
}

void WriteFacts() {
  if (g.facts.empty()) return;
  std::ofstream out(g.facts);
  out << "{\"facts\": [";
  for (std::size_t i = 0; i < g_facts.size(); ++i) {
    out << (i == 0 ? "" : ", ") << "{\"name\": \"" << g_facts[i].name
        << "\", \"value\": " << g_facts[i].value << ", \"unit\": \"" << g_facts[i].unit << "\"}";
  }
  out << "]}\n";
}

bool WholeNumber(const std::string& text, std::int64_t low, std::int64_t high, std::int64_t* out) {
  if (text.empty()) return true;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

int Main(int argc, char** argv) {
  g.tool = TakeFlag(&argc, argv, "--tool");
  g.work = TakeFlag(&argc, argv, "--work");
  g.postgres_ingest = TakeFlag(&argc, argv, "--postgres-ingest");
  g.postgres_query = TakeFlag(&argc, argv, "--postgres-query");
  g.postgres_query_small = TakeFlag(&argc, argv, "--postgres-query-small");
  g.facts = TakeFlag(&argc, argv, "--facts");
  std::int64_t senders = g.senders, reports = g.reports;
  const bool numbers_ok =
      WholeNumber(TakeFlag(&argc, argv, "--senders"), 1, 1000, &senders) &&
      WholeNumber(TakeFlag(&argc, argv, "--reports"), 1, 100000, &reports) &&
      WholeNumber(TakeFlag(&argc, argv, "--plate-reads"), 10000, 10000000, &g.plate_reads);
  g.senders = static_cast<int>(senders);
  g.reports = static_cast<int>(reports);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (g.tool.empty() || g.work.empty() || !numbers_ok || g.plate_reads % 10000 != 0 ||
      g.postgres_ingest.empty() != g.postgres_query.empty()) {
    std::cerr << "store_bench: --tool PATH and --work DIR are required; --senders 1..1000, "
                 "--reports 1..100000, --plate-reads a multiple of 10000; "
                 "--postgres-ingest and --postgres-query go together\n";
    return 2;
  }
  fs::create_directories(g.work);
  std::string error;
  Receiver sqlite_receiver, postgres_receiver;
  const bool postgres = !g.postgres_ingest.empty();
  const bool ready =
      StartReceiver("ingest-sqlite", "sqlite:" + (g.work / "ingest-sqlite" / "reports.db").string(),
                    &sqlite_receiver, &error) &&
      (!postgres || StartReceiver("ingest-postgresql", g.postgres_ingest, &postgres_receiver,
                                  &error)) &&
      OpenQueryStore("sqlite", "sqlite:" + (g.work / "query-sqlite.db").string(), g.plate_reads,
                     &g_sqlite_query, &error) &&
      OpenQueryStore("sqlite", "sqlite:" + (g.work / "query-sqlite-small.db").string(),
                     kSmallPlateReads, &g_sqlite_small, &error) &&
      (!postgres || OpenQueryStore("postgresql", g.postgres_query, g.plate_reads,
                                   &g_postgres_query, &error)) &&
      (g.postgres_query_small.empty() ||
       OpenQueryStore("postgresql", g.postgres_query_small, kSmallPlateReads, &g_postgres_small,
                      &error));
  if (!ready) {
    StopReceivers();
    std::cerr << "store_bench: " << error << "\n";
    return 1;
  }
  WriteFacts();
  // One round of every sender per repetition: bounded whatever
  // --benchmark_min_time says.
  const auto once = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  // store/ingest/ENGINE/SIZE/SENDERS, and per size the floors.
  const std::pair<const char*, std::size_t> sizes[] = {{"20k", 20 << 10}, {"256k", 256 << 10}};
  for (const auto& [size, image_bytes] : sizes) {
    const std::string tail = std::string("/") + size + "/";
    for (const int senders : {1, 8, 64, 250}) {
      if (senders > g.senders) continue;
      const Load load = LoadOf(senders, image_bytes);
      once(benchmark::RegisterBenchmark(("store/ingest/sqlite" + tail + std::to_string(senders)).c_str(),
                                        IngestListen, &sqlite_receiver, load));
      if (postgres) {
        once(benchmark::RegisterBenchmark(
            ("store/ingest/postgresql" + tail + std::to_string(senders)).c_str(), IngestListen,
            &postgres_receiver, load));
      }
    }
    for (const int threads : {1, 8}) {
      once(benchmark::RegisterBenchmark(
          ("store/ingest/fsync" + tail + std::to_string(threads)).c_str(), IngestFsyncFloor,
          LoadOf(threads, image_bytes)));
    }
    once(benchmark::RegisterBenchmark(("store/ingest/dd/" + std::string(size)).c_str(),
                                      IngestDiskBandwidth, LoadOf(1, image_bytes)));
  }
  struct Engine {
    const char* name;
    QueryStore* full;
    QueryStore* small;
  };
  const Engine engines[] = {{"sqlite", &g_sqlite_query, &g_sqlite_small},
                            {"postgresql", &g_postgres_query, &g_postgres_small}};
  for (const Engine& engine : engines) {
    for (const bool prefix : {false, true}) {
      const std::string form = std::string(engine.name) + (prefix ? "/prefix" : "/exact");
      const auto once_in_us = [](benchmark::internal::Benchmark* b) {
        b->UseRealTime()->Unit(benchmark::kMicrosecond);
      };
      if (engine.full->db != nullptr) {
        once_in_us(benchmark::RegisterBenchmark(("store/query/" + form).c_str(), Query,
                                                engine.full, prefix));
        once_in_us(benchmark::RegisterBenchmark(("store/sql/" + form).c_str(), DirectSql,
                                                engine.full, prefix));
      }
      if (engine.small->db != nullptr) {
        once_in_us(benchmark::RegisterBenchmark(("store/query_10k/" + form).c_str(), Query,
                                                engine.small, prefix));
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopReceivers();
  g_sqlite_query = {};
  g_postgres_query = {};
  g_sqlite_small = {};
  g_postgres_small = {};
  return 0;
}

}  // namespace
}  // namespace tessadon_bench

int main(int argc, char** argv) { return tessadon_bench::Main(argc, argv); }
