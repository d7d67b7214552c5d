// post_plate_info with a 256 KiB image against bench_server in another
// process.
//
// One caller: the library's DeviceCommunication stub and the stub Debian's
// grpc_cpp_plugin generates from the same schema take turns in one loop,
// sending the same report bytes to the same handler.
//
// Eight posters, one channel (and so one connection) each, through the
// library's stub and through the stock stub, against eight plain-TCP
// connections that each exchange the same bytes for a 2-byte reply: the
// floor of the transport with as many connections.
//
//   plate_report_bench --endpoints FILE [--grpc-arg NAME=INTEGER]... [Google Benchmark flags]
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "common/latency_sample.h"
#include "common/sample_messages.h"
#include "gens/devmgt.grpc.pb.h"
#include "rpc/client_main.h"
#include "rpc/endpoints.h"
#include "rpc/stock_calls.h"
#include "rpc/tcp_floor.h"

namespace tessadon_bench {
namespace {

namespace hisi = com::quorvel::tessadon::hisi;
using Clock = LatencySample::Clock;

constexpr int kPosters = 8;

Endpoints g_endpoints;
std::shared_ptr<grpc::Channel> g_channel;

const hisi::PlateInfoRequest& Report() {
  static const hisi::PlateInfoRequest report = SamplePlateReport();
  return report;
}

const std::string& ReportBytes() {
  static const std::string bytes = Report().SerializeAsString();
  return bytes;
}

void CountReports(benchmark::State& state, int64_t reports) {
  state.SetItemsProcessed(reports);
  state.SetBytesProcessed(static_cast<int64_t>(reports * ReportBytes().size()));
}

grpc::Status LibraryPost(hisi::DeviceCommunication::Stub& stub) {
  grpc::ClientContext context;
  hisi::StatusResponse reply;
  grpc::Status status = stub.post_plate_info(&context, Report(), &reply);
  if (status.ok() && reply.status() != hisi::SUCCESS) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "device answered FAILURE");
  }
  return status;
}

// Reports per second of each stub: 1 / its mean time per call.
void LibraryAndStock(benchmark::State& state) {
  const auto stub = hisi::DeviceCommunication::NewStub(g_channel);
  StockClient stock(g_channel, ReportBytes());
  LatencySample library_latency;
  LatencySample stock_latency;
  bool library_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool library = (turn == 0) == library_first;
      const Clock::time_point start = Clock::now();
      const grpc::Status status = library ? LibraryPost(*stub) : stock.PostPlateInfo();
      (library ? library_latency : stock_latency).Add(start, Clock::now());
      if (!status.ok()) {
        state.SkipWithError(status.error_message().c_str());
        return;
      }
    }
    library_first = !library_first;
  }
  CountReports(state, 2 * state.iterations());
  state.counters["library_reports_per_s"] = 1e9 / library_latency.MeanNanoseconds();
  state.counters["stock_reports_per_s"] = 1e9 / stock_latency.MeanNanoseconds();
}

// One benchmark thread per poster, each on a channel of its own.
void LibraryPosters(benchmark::State& state) {
  IntegerArgs own_connection = {{GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1}};
  std::string error;
  const auto channel = ConnectedChannel(g_endpoints.grpc, own_connection, &error);
  if (channel == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto stub = hisi::DeviceCommunication::NewStub(channel);
  for (auto _ : state) {
    const grpc::Status status = LibraryPost(*stub);
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
      break;
    }
  }
  CountReports(state, state.iterations());
}

// The same with the stock stub.
void StockPosters(benchmark::State& state) {
  IntegerArgs own_connection = {{GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1}};
  std::string error;
  const auto channel = ConnectedChannel(g_endpoints.grpc, own_connection, &error);
  if (channel == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  StockClient stock(channel, ReportBytes());
  for (auto _ : state) {
    const grpc::Status status = stock.PostPlateInfo();
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
      break;
    }
  }
  CountReports(state, state.iterations());
}

void TcpFloor(benchmark::State& state) {
  TcpFloorClient client;
  std::string error;
  if (!client.Connect(g_endpoints.tcp, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string& bytes = ReportBytes();
  for (auto _ : state) {
    if (!client.Exchange(bytes.data(), bytes.size())) {
      state.SkipWithError("tcp exchange failed");
      break;
    }
  }
  CountReports(state, state.iterations());
}

void RegisterAll() {
  benchmark::RegisterBenchmark("plate/library_and_stock/callers:1", LibraryAndStock)
      ->UseRealTime();
  for (const int connections : {1, kPosters}) {
    const std::string suffix = "/connections:" + std::to_string(connections);
    benchmark::RegisterBenchmark(("plate/library" + suffix).c_str(), LibraryPosters)
        ->Threads(connections)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("plate/stock" + suffix).c_str(), StockPosters)
        ->Threads(connections)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("plate/tcp_floor" + suffix).c_str(), TcpFloor)
        ->Threads(connections)
        ->UseRealTime();
  }
}

}  // namespace
}  // namespace tessadon_bench

int main(int argc, char** argv) {
  using namespace tessadon_bench;
  return RunClientBench("plate_report_bench", argc, argv, &g_endpoints, &g_channel, RegisterAll);
}
