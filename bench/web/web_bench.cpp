// The API of `reports serve` under concurrent searches: a fixed number of
// GET /api/reports?plate=... from N client threads over loopback, against
// the same searches through ReportDb::Query in the same process (the work
// the server does for each), over a SQLite store of 1 M plate reads filled
// in bulk.
//
//   web_bench --work DIR [--plate-reads N] [--requests N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "cli/store/sql/sql_store.h"
#include "cli/store/sql/sqlite_connection.h"
#include "cli/web/web_server.h"
#include "common/flags.h"
#include "common/latency_sample.h"
#include "store/plate_fill.h"

namespace tessadon_bench {
namespace {

namespace fs = std::filesystem;
using tessadon::cli::ReportDb;
using tessadon::cli::ReportFilter;

// Builds a SQLite store of plate reads, serves it over HTTP from the same process and times
// single-plate searches two ways: through the web API and straight through the store. Main parses
// the flags, fills the store, reopens it, starts the server and only then registers and runs the
// benchmarks, which find both in the global g. Their threads draw search numbers from one shared
// counter, and each thread keeps its own latency sample until Report turns it into counters.
struct Globals {
  fs::path work;
  std::int64_t plate_reads = 1000000;
  std::int64_t requests = 20000;
  std::unique_ptr<ReportDb> db;
  // Holds a raw pointer to db, so it is declared after it: members are destroyed in reverse order,
  // also when Main returns early.
  std::unique_ptr<tessadon::cli::web::WebServer> server;
} g;

// Each request another plate, spread over the whole store.
std::string QueriedPlate(std::int64_t n) {
  // The multiplier scatters consecutive n: with 100000 plates, n = 1 gives 7919 and n = 13 gives
  // 102947 % 100000 = 2947.
  return PlateNumber((n * 7919) % (g.plate_reads / kReadsPerPlate));
}

// Atomic, so no two threads draw the same n. It is not reset between benchmarks; each run goes on
// where the last one stopped.
std::atomic<std::int64_t> g_next{0};

// Runs once in each thread after its loop. Averaged percentiles are not those of the pooled
// samples: two threads with a p99 of 100 and 300 us report 200.
void Report(benchmark::State& state, LatencySample* sample) {
  state.SetItemsProcessed(state.iterations());
  if (sample->empty()) return;
  // Each thread's own percentiles, averaged over the threads.
  state.counters["p50_us"] =
      benchmark::Counter(sample->Percentile(0.50) / 1e3, benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] =
      benchmark::Counter(sample->Percentile(0.99) / 1e3, benchmark::Counter::kAvgThreads);
}

void ApiSearch(benchmark::State& state) {
  // One client per thread, kept alive across the loop, so that requests are measured rather than
  // connects; the connect falls into the thread's first sample.
  httplib::Client client("127.0.0.1", g.server->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(std::chrono::seconds(30));
  LatencySample sample;
  for (auto _ : state) {
    const std::string target = "/api/reports?plate=" + QueriedPlate(g_next++);
    const auto start = LatencySample::Clock::now();
    auto res = client.Get(target.c_str());
    sample.Add(start, LatencySample::Clock::now());
    // A 200 without a plate in its body fails too, or quick empty answers would pass for fast
    // searches.
    if (!res || res->status != 200 || res->body.find("\"plateno\"") == std::string::npos) {
      static std::string why;
      why = "a search failed: " + (res ? std::to_string(res->status) + " " + res->body.substr(0, 200)
                                       : httplib::to_string(res.error()));
      state.SkipWithError(why.c_str());
      break;
    }
  }
  Report(state, &sample);
}

void DirectQuery(benchmark::State& state) {
  LatencySample sample;
  for (auto _ : state) {
    ReportFilter filter;
    filter.plate = QueriedPlate(g_next++);
    filter.limit = 101;
    std::vector<tessadon::cli::PlateMatch> matches;
    std::string error;
    // Filter and result vector are set up before the clock starts, so the percentiles cover the
    // query alone.
    const auto start = LatencySample::Clock::now();
    const bool ok = g.db->Query(filter, &matches, &error);
    sample.Add(start, LatencySample::Clock::now());
    if (!ok || matches.empty()) {
      state.SkipWithError("a query failed");
      break;
    }
    benchmark::DoNotOptimize(matches.data());
  }
  Report(state, &sample);
}

bool Fill(const std::string& store, std::string* error) {
  const fs::path path = g.work / "reports.db";
  fs::remove(path);
  tessadon::cli::ReportDbOptions options;
  options.out_dir = g.work;
  // The returned store is a temporary, closed again before the plain SQL connection below opens
  // the same file.
  if (ReportDb::Open(store, options, error) == nullptr) return false;  // the schema
  std::unique_ptr<tessadon::cli::SqlConnection> sql =
      tessadon::cli::OpenSqlite(path.string(), false, error);
  return sql != nullptr && FillPlates(sql.get(), g.plate_reads, error);
}

int Main(int argc, char** argv) {
  // The program's own flags are taken out first; left in argv, they would be reported as
  // unrecognized below.
  g.work = TakeFlag(&argc, argv, "--work");
  const std::string reads = TakeFlag(&argc, argv, "--plate-reads");
  const std::string requests = TakeFlag(&argc, argv, "--requests");
  // Text that is not a number reads as 0, which the range check below refuses.
  if (!reads.empty()) g.plate_reads = std::atoll(reads.c_str());
  if (!requests.empty()) g.requests = std::atoll(requests.c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (g.work.empty() || g.plate_reads < 10000 || g.plate_reads % 10000 != 0 ||
      g.plate_reads > 10000000 || g.requests < 100 || g.requests > 1000000) {
    std::cerr << "web_bench: --work DIR is required; --plate-reads a multiple of 10000 up to "
                 "10 M; --requests 100..1000000\n";
    return 2;
  }
  fs::create_directories(g.work);
  const std::string store = "sqlite:" + (g.work / "reports.db").string();
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  if (!Fill(store, &error)) {
    std::cerr << "web_bench: " << error << "\n";
    return 1;
  }
  std::cerr << "web_bench: filled " << g.plate_reads << " plate reads in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";
  tessadon::cli::ReportDbOptions options;
  options.create = false;
  g.db = ReportDb::Open(store, options, &error);
  tessadon::cli::web::WebServerOptions web;
  web.port = 0;
  g.server = std::make_unique<tessadon::cli::web::WebServer>(g.db.get(), web);
  if (g.db == nullptr || !g.server->Start(&error)) {
    std::cerr << "web_bench: " << error << "\n";
    return 1;
  }
  // A fixed number of requests per run, shared among the threads: bounded
  // whatever --benchmark_min_time says.
  for (const int threads : {1, 4, 16}) {
    // Iterations counts per thread: 20000 requests make 1250 for each of 16 threads. The division
    // rounds down, so 100 requests run as 16 * 6 = 96.
    const std::int64_t each = g.requests / threads;
    benchmark::RegisterBenchmark(("web/api/search/t" + std::to_string(threads)).c_str(),
                                 ApiSearch)
        ->Threads(threads)->Iterations(each)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("web/query/search/t" + std::to_string(threads)).c_str(),
                                 DirectQuery)
        ->Threads(threads)->Iterations(each)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g.server->Stop();
  // The server goes before the store it points to, and the store is closed before its folder is
  // deleted.
  g.server.reset();
  g.db.reset();
  fs::remove_all(g.work);
  return 0;
}

}  // namespace
}  // namespace tessadon_bench

int main(int argc, char** argv) { return tessadon_bench::Main(argc, argv); }
