// The figures of the performance table: what is measured, against which
// baseline of the same run, and the ratio it must reach.
#ifndef TESSADON_BENCH_REPORT_FIGURES_H_
#define TESSADON_BENCH_REPORT_FIGURES_H_

#include <string>
#include <vector>

namespace tessadon_bench {

enum class Target {
  kNone,     // reported for information
  kAtLeast,  // ratio >= limit
  kAtMost,   // ratio <= limit
};

// How several baselines make one floor.
enum class Combine {
  kSlowest,  // the slowest of them
  kFastest,  // the fastest of them: the best the machine does
  kSerial,   // one after the other over the same bytes: their times add up
};

struct Figure {
  // A stable name for --json (dotted, lower case); when empty, the measured
  // benchmark's name with '.' for '/'.
  std::string name;
  std::string label;
  // Benchmark (or fact) names; a benchmark name matches its run name or any
  // run name that continues it after a '/'.
  std::string measured;
  // The baseline, made of these as `combine` says; empty for a plain fact.
  std::vector<std::string> baselines;
  Combine combine = Combine::kSlowest;
  // "real_time" (ns per iteration), a counter such as "bytes_per_second",
  // "items_per_second", "p50_us", or "value" for a fact.
  std::string metric;
  // The baselines' metric when it differs from the measured one (the paired
  // benchmarks report both forms in one run).
  std::string baseline_metric;
  // The floor made this many times faster (ideal scaling over P threads).
  double baseline_speedup = 1;
  bool higher_is_better = true;
  Target target = Target::kNone;
  double limit = 0;
  // Also print the measured time per iteration beside the metric.
  bool with_time = false;
  // Also print minor page faults per iteration (faults_per_op).
  bool with_faults = false;
  // What the row compares, both sides, in a sentence for the documentation.
  std::string floor;
};

const std::vector<Figure>& Figures();

}  // namespace tessadon_bench

#endif  // TESSADON_BENCH_REPORT_FIGURES_H_
