// get_device_info over loopback TCP against bench_server in another process:
// through the library's blocking and asynchronous stub forms, and the same
// call through grpc::GenericStub with pre-serialised buffers, the baseline of
// a caller who bypasses the library. Latency with one caller, calls per
// second with 1, 8 and 32.
//
// Each form runs alone, and paired: library and bypass calls alternate in
// one loop, so that both see the same machine. On a shared machine the drift
// between two runs is larger than the few per cent being compared; the
// paired runs give the ratios.
//
//   unary_call_bench --endpoints FILE [--grpc-arg NAME=INTEGER]... [Google Benchmark flags]
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "common/latency_sample.h"
#include "gens/devmgt.grpc.pb.h"
#include "rpc/client_main.h"
#include "rpc/endpoints.h"
#include "rpc/generic_call.h"

namespace tessadon_bench {
namespace {

namespace hisi = com::quorvel::tessadon::hisi;
using Clock = LatencySample::Clock;

std::shared_ptr<grpc::Channel> g_channel;

const std::string& DeviceInfoPath() {
  static const std::string path = hisi::DeviceManagment::method_paths[2];
  return path;
}

void Finish(benchmark::State& state, LatencySample& latency, int callers) {
  state.SetItemsProcessed(state.iterations());
  if (callers == 1) latency.Report(state);
}

// One caller per benchmark thread.
void LibraryBlocking(benchmark::State& state) {
  const auto stub = hisi::DeviceManagment::NewStub(g_channel);
  const hisi::EmptyMessage request;
  hisi::DeviceInfoResponse reply;
  LatencySample latency;
  for (auto _ : state) {
    grpc::ClientContext context;
    const Clock::time_point start = Clock::now();
    const grpc::Status status = stub->get_device_info(&context, request, &reply);
    latency.Add(start, Clock::now());
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
      break;
    }
  }
  Finish(state, latency, state.threads());
}

void GenericBlocking(benchmark::State& state) {
  grpc::GenericStub stub(g_channel);
  const grpc::ByteBuffer request = ToByteBuffer(hisi::EmptyMessage().SerializeAsString());
  LatencySample latency;
  for (auto _ : state) {
    grpc::ByteBuffer reply;
    const Clock::time_point start = Clock::now();
    const grpc::Status status = GenericBlockingCall(stub, DeviceInfoPath(), request, &reply);
    latency.Add(start, Clock::now());
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
      break;
    }
  }
  Finish(state, latency, state.threads());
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

template <typename Call>
void Async(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  Call call;
  grpc::CompletionQueue queue;
  std::vector<typename Call::Slot> slots(callers);
  for (auto& slot : slots) {
    slot.start = Clock::now();
    call.Start(&slot, &queue, &slot);
  }
  LatencySample latency;
  int in_flight = callers;
  for (auto _ : state) {
    void* tag = NextCompletion(&queue, state);
    if (tag == nullptr) break;
    auto* slot = static_cast<typename Call::Slot*>(tag);
    latency.Add(slot->start, Clock::now());
    if (!slot->status.ok()) {
      state.SkipWithError(slot->status.error_message().c_str());
      --in_flight;
      break;
    }
    slot->start = Clock::now();
    call.Start(slot, &queue, slot);
  }
  Drain(&queue, in_flight);
  Finish(state, latency, callers);
}

// Per-form results of a paired run. calls_per_s is what the form sustains
// with `callers` callers at the latency it showed: callers / mean latency.
void ReportPaired(benchmark::State& state, int64_t calls, LatencySample& library,
                  LatencySample& generic, int callers) {
  state.SetItemsProcessed(calls);
  if (library.empty() || generic.empty()) return;
  const auto per_thread = benchmark::Counter::kAvgThreads;
  for (auto [name, sample] : {std::pair<const char*, LatencySample*>{"library", &library},
                              std::pair<const char*, LatencySample*>{"generic", &generic}}) {
    const std::string prefix = name;
    state.counters[prefix + "_p50_us"] = benchmark::Counter(sample->Percentile(0.50) / 1e3, per_thread);
    state.counters[prefix + "_p99_us"] = benchmark::Counter(sample->Percentile(0.99) / 1e3, per_thread);
    state.counters[prefix + "_calls_per_s"] =
        benchmark::Counter(callers * 1e9 / sample->MeanNanoseconds(), per_thread);
  }
}

// Each thread alternates the two forms and which of them goes first.
void PairedBlocking(benchmark::State& state) {
  const auto stub = hisi::DeviceManagment::NewStub(g_channel);
  grpc::GenericStub generic(g_channel);
  const hisi::EmptyMessage request;
  const grpc::ByteBuffer raw_request = ToByteBuffer(request.SerializeAsString());
  hisi::DeviceInfoResponse reply;
  LatencySample library_latency;
  LatencySample generic_latency;
  bool library_first = state.thread_index() % 2 == 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool library = (turn == 0) == library_first;
      grpc::Status status;
      const Clock::time_point start = Clock::now();
      if (library) {
        grpc::ClientContext context;
        status = stub->get_device_info(&context, request, &reply);
      } else {
        grpc::ByteBuffer raw_reply;
        status = GenericBlockingCall(generic, DeviceInfoPath(), raw_request, &raw_reply);
      }
      (library ? library_latency : generic_latency).Add(start, Clock::now());
      if (!status.ok()) {
        state.SkipWithError(status.error_message().c_str());
        return;
      }
    }
    library_first = !library_first;
  }
  ReportPaired(state, 2 * state.iterations(), library_latency, generic_latency, state.threads());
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
  ReportPaired(state, state.iterations(), library_latency, generic_latency, callers);
}

void RegisterAll() {
  for (const int callers : {1, 8, 32}) {
    const std::string suffix = "/callers:" + std::to_string(callers);
    benchmark::RegisterBenchmark(("unary/library_blocking" + suffix).c_str(), LibraryBlocking)
        ->Threads(callers)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("unary/generic_blocking" + suffix).c_str(), GenericBlocking)
        ->Threads(callers)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("unary/library_async" + suffix).c_str(),
                                 Async<LibraryAsyncCall>)
        ->Arg(callers)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("unary/generic_async" + suffix).c_str(),
                                 Async<GenericAsyncCall>)
        ->Arg(callers)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("unary/paired_blocking" + suffix).c_str(), PairedBlocking)
        ->Threads(callers)
        ->UseRealTime();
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
