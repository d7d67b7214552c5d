// get_device_info over loopback TCP against bench_server in another process.
// Blocking: the library's stub beside the stub Debian's grpc_cpp_plugin
// generates from the same schema (a renamed copy, served by the same
// handlers) and a raw BlockingUnaryCall of pre-serialised byte buffers, the
// three taking turns in one loop so that all see the same machine.
// Asynchronous: the library's stub against GenericStub, alternating in one
// completion queue. On a shared machine the drift between two runs is larger
// than the few per cent being compared; only turns in one loop give ratios.
//
//   unary_call_bench --endpoints FILE [--grpc-arg NAME=INTEGER]... [Google Benchmark flags]
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>

#include "common/latency_sample.h"
#include "gens/devmgt.grpc.pb.h"
#include "rpc/client_main.h"
#include "rpc/endpoints.h"
#include "rpc/generic_call.h"
#include "rpc/stock_calls.h"

namespace tessadon_bench {
namespace {

namespace hisi = com::quorvel::tessadon::hisi;
using Clock = LatencySample::Clock;

std::shared_ptr<grpc::Channel> g_channel;

const std::string& DeviceInfoPath() {
  static const std::string path = hisi::DeviceManagment::method_paths[2];
  return path;
}

// Asynchronous forms: one thread keeps `callers` calls in flight on one
// completion queue and starts a new call as each one completes.
struct LibraryAsyncCall {
  std::unique_ptr<hisi::DeviceManagment::Stub> stub = hisi::DeviceManagment::NewStub(g_channel);
  hisi::EmptyMessage request;

  struct Slot {
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientAsyncResponseReader<hisi::DeviceInfoResponse>> reader;
    hisi::DeviceInfoResponse reply;
    grpc::Status status;
    Clock::time_point start;
  };

  void Start(Slot* slot, grpc::CompletionQueue* queue, void* tag) {
    slot->context = std::make_unique<grpc::ClientContext>();
    slot->reader = stub->PrepareAsyncget_device_info(slot->context.get(), request, queue);
    slot->reader->StartCall();
    slot->reader->Finish(&slot->reply, &slot->status, tag);
  }
};

struct GenericAsyncCall {
  grpc::GenericStub stub{g_channel};
  grpc::ByteBuffer request = ToByteBuffer(hisi::EmptyMessage().SerializeAsString());

  struct Slot {
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
    grpc::ByteBuffer reply;
    grpc::Status status;
    Clock::time_point start;
  };

  void Start(Slot* slot, grpc::CompletionQueue* queue, void* tag) {
    slot->context = std::make_unique<grpc::ClientContext>();
    slot->reader = stub.PrepareUnaryCall(slot->context.get(), DeviceInfoPath(), request, queue);
    slot->reader->StartCall();
    slot->reader->Finish(&slot->reply, &slot->status, tag);
  }
};

// The tag of the next completed call; null, with the run marked failed, when
// the queue fails.
void* NextCompletion(grpc::CompletionQueue* queue, benchmark::State& state) {
  void* tag = nullptr;
  bool ok = false;
  if (!queue->Next(&tag, &ok) || !ok) {
    state.SkipWithError("completion queue failed");
    return nullptr;
  }
  return tag;
}

// Calls still in flight complete before their slots go away; the clock
// stopped with the loop.
void Drain(grpc::CompletionQueue* queue, int in_flight) {
  void* tag = nullptr;
  bool ok = false;
  for (; in_flight > 0 && queue->Next(&tag, &ok); --in_flight) {
  }
  queue->Shutdown();
  while (queue->Next(&tag, &ok)) {
  }
}

// Sets PREFIX_p50_us, PREFIX_p99_us and PREFIX_calls_per_s of each form.
void ReportForms(benchmark::State& state, int64_t calls,
                 std::initializer_list<std::pair<const char*, LatencySample*>> forms,
                 int callers) {
  state.SetItemsProcessed(calls);
  const auto per_thread = benchmark::Counter::kAvgThreads;
  for (auto [name, sample] : forms) {
    if (sample->empty()) return;
    const std::string prefix = name;
    state.counters[prefix + "_p50_us"] = benchmark::Counter(sample->Percentile(0.50) / 1e3, per_thread);
    state.counters[prefix + "_p99_us"] = benchmark::Counter(sample->Percentile(0.99) / 1e3, per_thread);
    state.counters[prefix + "_calls_per_s"] =
        benchmark::Counter(callers * 1e9 / sample->MeanNanoseconds(), per_thread);
  }
}

// Each thread makes one call of each form per iteration; the form that goes
// first moves on by one every iteration.
void ThreeStubs(benchmark::State& state) {
  const auto stub = hisi::DeviceManagment::NewStub(g_channel);
  StockClient stock(g_channel, "");
  const grpc::internal::RpcMethod raw_method(DeviceInfoPath().c_str(),
                                             grpc::internal::RpcMethod::NORMAL_RPC);
  const hisi::EmptyMessage request;
  const grpc::ByteBuffer raw_request = ToByteBuffer(request.SerializeAsString());
  hisi::DeviceInfoResponse reply;
  LatencySample latency[3];
  int first = state.thread_index() % 3;
  for (auto _ : state) {
    for (int turn = 0; turn < 3; ++turn) {
      const int form = (first + turn) % 3;
      grpc::Status status;
      const Clock::time_point start = Clock::now();
      if (form == 0) {
        grpc::ClientContext context;
        status = stub->get_device_info(&context, request, &reply);
      } else if (form == 1) {
        status = stock.GetDeviceInfo();
      } else {
        grpc::ClientContext context;
        grpc::ByteBuffer raw_reply;
        status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
            g_channel.get(), raw_method, &context, raw_request, &raw_reply);
      }
      latency[form].Add(start, Clock::now());
      if (!status.ok()) {
        state.SkipWithError(status.error_message().c_str());
        return;
      }
    }
    first = (first + 1) % 3;
  }
  ReportForms(state, 3 * state.iterations(),
              {{"library", &latency[0]}, {"stock", &latency[1]}, {"raw", &latency[2]}},
              state.threads());
}

// `callers` calls in flight on one queue; each slot switches form after every
// call, so that half of the calls in flight are of each form.
void PairedAsync(benchmark::State& state) {
  struct Slot {
    bool library = false;
    LibraryAsyncCall::Slot library_call;
    GenericAsyncCall::Slot generic_call;
    Clock::time_point start;
  };
  const int callers = static_cast<int>(state.range(0));
  LibraryAsyncCall library_call;
  GenericAsyncCall generic_call;
  grpc::CompletionQueue queue;
  std::vector<Slot> slots(callers);
  auto start = [&](Slot* slot) {
    slot->start = Clock::now();
    if (slot->library) {
      library_call.Start(&slot->library_call, &queue, slot);
    } else {
      generic_call.Start(&slot->generic_call, &queue, slot);
    }
  };
  for (int i = 0; i < callers; ++i) {
    slots[i].library = i % 2 == 0;
    start(&slots[i]);
  }
  LatencySample library_latency;
  LatencySample generic_latency;
  int in_flight = callers;
  for (auto _ : state) {
    void* tag = NextCompletion(&queue, state);
    if (tag == nullptr) break;
    auto* slot = static_cast<Slot*>(tag);
    (slot->library ? library_latency : generic_latency).Add(slot->start, Clock::now());
    const grpc::Status& status =
        slot->library ? slot->library_call.status : slot->generic_call.status;
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
      --in_flight;
      break;
    }
    slot->library = !slot->library;
    start(slot);
  }
  Drain(&queue, in_flight);
  ReportForms(state, state.iterations(),
              {{"library", &library_latency}, {"generic", &generic_latency}}, callers);
}

void RegisterAll() {
  for (const int callers : {1, 8}) {
    const std::string suffix = "/callers:" + std::to_string(callers);
    benchmark::RegisterBenchmark(("unary/three_stubs" + suffix).c_str(), ThreeStubs)
        ->Threads(callers)
        ->UseRealTime();
  }
  for (const int callers : {1, 8, 32}) {
    const std::string suffix = "/callers:" + std::to_string(callers);
    benchmark::RegisterBenchmark(("unary/paired_async" + suffix).c_str(), PairedAsync)
        ->Arg(callers)
        ->UseRealTime();
  }
}

}  // namespace
}  // namespace tessadon_bench

int main(int argc, char** argv) {
  using namespace tessadon_bench;
  Endpoints endpoints;
  return RunClientBench("unary_call_bench", argc, argv, &endpoints, &g_channel, RegisterAll);
}
