// Per-call latencies of one benchmark run, reported as median and 99th
// percentile counters beside Google Benchmark's mean.
#ifndef TESSADON_BENCH_COMMON_LATENCY_SAMPLE_H_
#define TESSADON_BENCH_COMMON_LATENCY_SAMPLE_H_

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

namespace tessadon_bench {

// Add stores one duration per call and Report summarises them afterwards, so the timed loop pays
// only for a push_back.
class LatencySample {
 public:
  using Clock = std::chrono::steady_clock;

  // Room for 65,536 samples up front, so up to that many Add calls cause no reallocation between
  // timed calls.
  LatencySample() { nanoseconds_.reserve(1 << 16); }

  void Add(Clock::time_point start, Clock::time_point end) {
    nanoseconds_.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
  }

  // Sets p50_us and p99_us on `state`.
  void Report(benchmark::State& state) {
    // Percentile subtracts 1 from the unsigned size, so it must not run on an empty sample.
    if (nanoseconds_.empty()) return;
    state.counters["p50_us"] = Percentile(0.50) / 1e3;
    state.counters["p99_us"] = Percentile(0.99) / 1e3;
  }

  bool empty() const { return nanoseconds_.empty(); }

  // Takes the sample at the rounded-down rank without interpolating: for 100 samples and 0.99,
  // 0.99 * 99 = 98.01 gives index 98. nth_element reorders the samples, so insertion order is
  // lost.
  double Percentile(double fraction) {
    const size_t index = static_cast<size_t>(fraction * (nanoseconds_.size() - 1));
    std::nth_element(nanoseconds_.begin(), nanoseconds_.begin() + index, nanoseconds_.end());
    return static_cast<double>(nanoseconds_[index]);
  }

  double MeanNanoseconds() const {
    double sum = 0;
    for (long long value : nanoseconds_) sum += static_cast<double>(value);
    return sum / static_cast<double>(nanoseconds_.size());
  }

 private:
  std::vector<long long> nanoseconds_;
};

}  // namespace tessadon_bench

#endif  // TESSADON_BENCH_COMMON_LATENCY_SAMPLE_H_
