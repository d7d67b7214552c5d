// post_plate_info with a 256 KiB image against bench_server in another
// process, beside a plain-TCP exchange of the same bytes between the same two
// processes: the floor of the transport. The GenericStub call with the report
// serialised beforehand separates what the codec adds from what gRPC adds,
// and the same report with a 1 KiB image shows the fixed cost of one call.
//
//   plate_report_bench --endpoints FILE [--grpc-arg NAME=INTEGER]... [Google Benchmark flags]
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "common/sample_messages.h"
#include "gens/devmgt.grpc.pb.h"
#include "rpc/client_main.h"
#include "rpc/endpoints.h"
#include "rpc/generic_call.h"
#include "rpc/tcp_floor.h"

namespace tessadon_bench {
namespace {

namespace hisi = com::quorvel::tessadon::hisi;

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

void CountReports(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ReportBytes().size()));
}

void Post(benchmark::State& state, const hisi::PlateInfoRequest& report) {
  const auto stub = hisi::DeviceCommunication::NewStub(g_channel);
  hisi::StatusResponse reply;
  for (auto _ : state) {
    grpc::ClientContext context;
    const grpc::Status status = stub->post_plate_info(&context, report, &reply);
    if (!status.ok() || reply.status() != hisi::SUCCESS) {
      state.SkipWithError(status.ok() ? "device answered FAILURE" : status.error_message().c_str());
      break;
    }
  }
}

void Library(benchmark::State& state) {
  Post(state, Report());
  CountReports(state);
}

void LibrarySmallImage(benchmark::State& state) {
  static const hisi::PlateInfoRequest small = SamplePlateReport(1024);
  Post(state, small);
  state.SetItemsProcessed(state.iterations());
}

void Generic(benchmark::State& state) {
  grpc::GenericStub stub(g_channel);
  const std::string path = hisi::DeviceCommunication::method_paths[0];
  const grpc::ByteBuffer request = ToByteBuffer(ReportBytes());
  for (auto _ : state) {
    grpc::ByteBuffer reply;
    const grpc::Status status = GenericBlockingCall(stub, path, request, &reply);
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
      break;
    }
  }
  CountReports(state);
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
  CountReports(state);
}

void RegisterAll() {
  benchmark::RegisterBenchmark("plate/library_1KiB_image/callers:1", LibrarySmallImage)
      ->UseRealTime();
  for (const int callers : {1, 4}) {
    const std::string suffix = "/callers:" + std::to_string(callers);
    benchmark::RegisterBenchmark(("plate/library" + suffix).c_str(), Library)
        ->Threads(callers)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("plate/generic" + suffix).c_str(), Generic)
        ->Threads(callers)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("plate/tcp_floor" + suffix).c_str(), TcpFloor)
        ->Threads(callers)
        ->UseRealTime();
  }
}

}  // namespace
}  // namespace tessadon_bench

int main(int argc, char** argv) {
  using namespace tessadon_bench;
  return RunClientBench("plate_report_bench", argc, argv, &g_endpoints, &g_channel, RegisterAll);
}
