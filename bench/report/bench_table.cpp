// Joins the JSON output of the benchmark programs (and a facts file) into the
// one table of figures, baselines and ratios that bench/run prints.
//
//   bench_table [--json] [--leave-out PREFIX]... FILE...
//   bench_table --floors
//
// Each FILE is Google Benchmark JSON (--benchmark_out_format=json) or
// {"facts": [{"name": ..., "value": ..., "unit": ...}]}. With repetitions the
// measured and baseline columns are medians, and the ratio is the median of
// the ratios of the same repetition index with their minimum and maximum.
// --leave-out drops the rows whose benchmark name starts with PREFIX (a
// section the run skipped on purpose). Exit status 0 when every figure with
// a target was measured, whatever the verdicts; 1 when one is missing or
// failed; 2 on bad usage.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/figures.h"

namespace tessadon_bench {
namespace {

using nlohmann::json;

using Values = std::map<std::string, double>;  // metric -> value

// Everything known about one run_name, gathered across entries and files. A non-empty error makes
// the whole result count as unmeasured, even if values were stored from other repetitions.
struct Result {
  Values values;  // the median over the repetitions, or the one run
  std::map<int, Values> repetitions;  // each run by its repetition index
  std::string unit;                   // of a fact
  std::string error;
  // Once set, later single runs no longer overwrite values, so the order of runs and aggregates in
  // the JSON does not matter.
  bool from_median = false;
};

// An unrecognised unit is returned unchanged, just as "ns" is. 2.5 with "ms" gives 2.5e6.
double ToNanoseconds(double value, const std::string& unit) {
  if (unit == "us") return value * 1e3;
  if (unit == "ms") return value * 1e6;
  if (unit == "s") return value * 1e9;
  return value;
}

// Keeps every numeric field, so user counters such as faults_per_op, which Google Benchmark writes
// beside the standard fields, can serve as metrics too.
Values NumbersOf(const json& entry) {
  Values values;
  for (const auto& [key, value] : entry.items()) {
    if (value.is_number()) values[key] = value.get<double>();
  }
  // Only real_time is brought to nanoseconds; other times such as cpu_time stay in the entry's own
  // time_unit.
  if (values.count("real_time") != 0) {
    values["real_time"] = ToNanoseconds(values["real_time"], entry.value("time_unit", "ns"));
  }
  return values;
}

void AddBenchmarks(const json& document, std::map<std::string, Result>* results) {
  for (const json& entry : document.value("benchmarks", json::array())) {
    // The name of an aggregate carries a suffix such as _median, while run_name does not, so
    // keying by run_name brings the repetitions and their median together.
    const std::string run_name = entry.value("run_name", entry.value("name", ""));
    const bool aggregate = entry.value("run_type", "") == "aggregate";
    // Mean, standard deviation and the other aggregates are dropped here; otherwise they would
    // replace the median in values.
    if (aggregate && entry.value("aggregate_name", "") != "median") continue;
    Result& result = (*results)[run_name];
    // The error is never cleared, so one failed repetition marks the benchmark as failed whatever
    // the others gave.
    if (entry.value("error_occurred", false)) {
      result.error = entry.value("error_message", "error");
      continue;
    }
    // Only single runs are filed by index. A second run with the same name and index, from a later
    // file for instance, replaces the first.
    if (!aggregate) result.repetitions[entry.value("repetition_index", 0)] = NumbersOf(entry);
    if (result.from_median && !aggregate) continue;
    result.from_median = aggregate;
    result.values = NumbersOf(entry);
  }
}

// A fact is stored under the metric "value" and gets no repetitions, so a ratio involving one
// comes from a single division in Evaluate.
void AddFacts(const json& document, std::map<std::string, Result>* results) {
  for (const json& fact : document.value("facts", json::array())) {
    Result& result = (*results)[fact.value("name", "")];
    result.values["value"] = fact.value("value", 0.0);
    result.unit = fact.value("unit", "");
  }
}

// An exact name wins; otherwise the first run in map order that continues the name after a slash.
// "fleet/upgrade/single_runs" thus finds the run with "/iterations:1/manual_time" appended, while
// a name that merely starts with the same letters does not match.
const Result* Find(const std::map<std::string, Result>& results, const std::string& name) {
  auto exact = results.find(name);
  if (exact != results.end()) return &exact->second;
  for (const auto& [run_name, result] : results) {
    if (run_name.compare(0, name.size() + 1, name + "/") == 0) return &result;
  }
  return nullptr;
}

std::optional<double> Metric(const Values& values, const std::string& metric) {
  auto it = values.find(metric);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// An absent benchmark, a failed one and a missing metric all come out as nullopt, so callers need
// a single test before they read the value.
std::optional<double> Metric(const Result* result, const std::string& metric) {
  if (result == nullptr || !result->error.empty()) return std::nullopt;
  return Metric(result->values, metric);
}

// The format must hold exactly one conversion, for a double. Output beyond 63 characters is cut
// off.
std::string Printf(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// Steps are decimal, and the unit follows the prefix directly: 2.5e6 with "/s" gives "2.5 M/s".
std::string Scaled(double value, const char* unit) {
  if (value >= 1e9) return Printf("%.2f G", value / 1e9) + unit;
  if (value >= 1e6) return Printf("%.1f M", value / 1e6) + unit;
  if (value >= 1e3) return Printf("%.1f k", value / 1e3) + unit;
  return Printf("%.1f ", value) + unit;
}

// Milliseconds are the largest unit, so two seconds print as "2000.00 ms".
std::string Duration(double nanoseconds) {
  if (nanoseconds >= 1e6) return Printf("%.2f ms", nanoseconds / 1e6);
  if (nanoseconds >= 1e3) return Printf("%.1f µs", nanoseconds / 1e3);
  return Printf("%.1f ns", nanoseconds);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Format(const Figure& figure, const std::string& metric, const Values& values,
                   const std::string& unit = "") {
  // Throws when the metric is absent; Evaluate checks with Metric before it calls this.
  const double value = values.at(metric);
  std::string text;
  // The order of these tests matters: "bytes_per_second" also ends in "per_second", and
  // "calls_per_s" also ends in "_per_s", so the specific cases must come before the general rate.
  if (metric == "bytes_per_second") {
    text = Printf("%.1f MB/s", value / 1e6);
  } else if (EndsWith(metric, "calls_per_s")) {
    text = Scaled(value, "calls/s");
  } else if (EndsWith(metric, "_us")) {
    // The metric is in microseconds and Duration takes nanoseconds: 250 becomes 250000 and prints
    // as "250.0 µs".
    text = Duration(value * 1e3);
  } else if (metric == "real_time") {
    text = Duration(value);
  } else if (EndsWith(metric, "_per_s") || EndsWith(metric, "per_second")) {
    text = Scaled(value, "/s");
  } else if (unit == "bytes") {
    text = Printf("%.0f B", value) + Printf(" (%.1f KiB)", value / 1024);
  } else {
    text = Printf("%.0f", value) + (unit.empty() ? "" : " " + unit);
  }
  if (figure.with_time && values.count("real_time") != 0) {
    text = Duration(values.at("real_time")) + ", " + text;
  }
  if (figure.with_faults && values.count("faults_per_op") != 0) {
    text += Printf(", %.0f faults", values.at("faults_per_op"));
  }
  return text;
}

// The floor as figure.baseline_speedup makes it: rates up, times down.
Values Faster(const Figure& figure, const std::string& metric, Values floor) {
  if (figure.baseline_speedup == 1) return floor;
  const double speedup = figure.baseline_speedup;
  // With a speedup of 4, a rate of 100 becomes 400 and a time of 100 becomes 25.
  floor[metric] = figure.higher_is_better ? floor[metric] * speedup : floor[metric] / speedup;
  // The time per iteration shrinks along with the metric, but is skipped when it is the metric,
  // which would otherwise be divided twice. Other counters stay as measured.
  if (metric != "real_time" && floor.count("real_time") != 0) floor["real_time"] /= speedup;
  return floor;
}

// One floor out of the baselines' values: the metric and the time per
// iteration, as figure.combine says.
Values Combined(const Figure& figure, const std::string& metric,
                const std::vector<const Values*>& parts) {
  Values floor;
  // Rates of 100 and 300 give 1 / (1/100 + 1/300) = 75, below the slower of the two, since each
  // byte passes through both steps.
  if (figure.combine == Combine::kSerial) {
    // Over the same bytes one after the other: times add, and so do the
    // reciprocals of rates.
    const bool rate = figure.higher_is_better;
    double sum = 0;
    double time = 0;
    for (const Values* part : parts) {
      sum += rate ? 1 / part->at(metric) : part->at(metric);
      time += Metric(*part, "real_time").value_or(0);
    }
    // The serial floor holds only the metric and real_time, so Format has no fault count to show
    // for it.
    floor[metric] = rate ? 1 / sum : sum;
    floor["real_time"] = time;
    return Faster(figure, metric, floor);
  }
  const bool fastest = figure.combine == Combine::kFastest;
  const Values* chosen = nullptr;
  for (const Values* part : parts) {
    // The first part is taken unconditionally, so parts must not be empty: chosen would stay null
    // and be dereferenced below. Evaluate returns early for a figure without baselines.
    if (chosen == nullptr) {
      chosen = part;
      continue;
    }
    const double value = part->at(metric);
    const bool better = figure.higher_is_better ? value > chosen->at(metric)
                                                : value < chosen->at(metric);
    // For kFastest a better part replaces the chosen one; otherwise a part that is not better
    // does. With rates 100 and 300 the first picks 300 and the second keeps 100.
    if (better == fastest) chosen = part;
  }
  // The chosen part is copied whole, so its time and fault count belong to the same benchmark as
  // its metric.
  floor = *chosen;
  return Faster(figure, metric, floor);
}

// Takes a copy because it sorts. The input must not be empty, or middle - 1 would wrap. {3, 1, 2}
// gives 2 and {1, 2, 4, 8} gives 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The strings feed the table, the optionals the JSON, where an unset one becomes null.
struct Row {
  std::string name, figure, measured, baseline, ratio, target, verdict;
  Target target_kind = Target::kNone;
  std::optional<double> limit;
  std::optional<double> value, baseline_value, ratio_value, ratio_min, ratio_max;
  size_t repetitions = 0;
  std::string metric;
};

// The ratio of each repetition: repetition i of the measured benchmark
// against repetition i of every baseline, which random interleaving ran
// close together in time.
std::vector<double> RatiosByRepetition(const Figure& figure, const Result& measured,
                                       const std::vector<const Result*>& baselines,
                                       const std::string& baseline_metric) {
  std::vector<double> ratios;
  for (const auto& [index, values] : measured.repetitions) {
    const std::optional<double> value = Metric(values, figure.metric);
    std::vector<const Values*> parts;
    for (const Result* baseline : baselines) {
      auto it = baseline->repetitions.find(index);
      // Leaving early makes parts shorter than baselines, and the size check below then drops this
      // repetition rather than compare against an incomplete floor.
      if (it == baseline->repetitions.end() || !Metric(it->second, baseline_metric)) break;
      parts.push_back(&it->second);
    }
    if (!value || parts.size() != baselines.size()) continue;
    // The floor is combined anew for each repetition, so the fastest baseline may be a different
    // one from one index to the next.
    ratios.push_back(*value / Combined(figure, baseline_metric, parts).at(baseline_metric));
  }
  return ratios;
}

Row Evaluate(const Figure& figure, const std::map<std::string, Result>& results) {
  Row row;
  row.name = figure.name;
  if (row.name.empty()) {
    row.name = figure.measured;
    std::replace(row.name.begin(), row.name.end(), '/', '.');
  }
  // Set before any early return, because PrintJson dereferences limit for every row with a target,
  // including those not measured.
  if (figure.target != Target::kNone) row.limit = figure.limit;
  row.figure = figure.label;
  row.target_kind = figure.target;
  row.metric = figure.metric;
  if (figure.target == Target::kAtLeast) row.target = Printf("≥ %.2f", figure.limit);
  if (figure.target == Target::kAtMost) row.target = Printf("≤ %.2f", figure.limit);
  const Result* measured = Find(results, figure.measured);
  row.value = Metric(measured, figure.metric);
  if (!row.value) {
    row.measured = measured != nullptr && !measured->error.empty() ? "error: " + measured->error
                                                                   : "not measured";
    // Only figures with a target can be MISSING, the verdict that makes main return 1.
    row.verdict = figure.target == Target::kNone ? "—" : "MISSING";
    return row;
  }
  row.measured = Format(figure, figure.metric, measured->values, measured->unit);
  // Facts have no repetitions, yet count as one measurement.
  row.repetitions = std::max<size_t>(measured->repetitions.size(), 1);
  row.verdict = "—";
  if (figure.baselines.empty()) return row;
  const std::string& baseline_metric =
      figure.baseline_metric.empty() ? figure.metric : figure.baseline_metric;
  std::vector<const Result*> baselines;
  std::vector<const Values*> medians;
  for (const std::string& name : figure.baselines) {
    const Result* candidate = Find(results, name);
    // Every baseline must have the metric before Combined runs, since it reads them with at(). The
    // first gap ends the row, which keeps its measured column.
    if (!Metric(candidate, baseline_metric)) {
      row.baseline = "not measured: " + name;
      row.verdict = figure.target == Target::kNone ? "—" : "MISSING";
      return row;
    }
    baselines.push_back(candidate);
    medians.push_back(&candidate->values);
  }
  const Values floor = Combined(figure, baseline_metric, medians);
  row.baseline = Format(figure, baseline_metric, floor);
  row.baseline_value = floor.at(baseline_metric);
  // The columns show medians while the ratio is a median of ratios, so dividing one printed column
  // by the other need not give the printed ratio.
  std::vector<double> ratios = RatiosByRepetition(figure, *measured, baselines, baseline_metric);
  // Without a shared repetition index, as with facts, the ratio of the two displayed values stands
  // in; this also keeps Median's input non-empty.
  if (ratios.empty()) ratios.push_back(*row.value / *row.baseline_value);
  row.ratio_value = Median(ratios);
  row.ratio_min = *std::min_element(ratios.begin(), ratios.end());
  row.ratio_max = *std::max_element(ratios.begin(), ratios.end());
  row.ratio = Printf("%.3f", *row.ratio_value);
  if (ratios.size() > 1) {
    row.ratio += Printf(" (%.3f", *row.ratio_min) + Printf("–%.3f)", *row.ratio_max);
  }
  if (figure.target != Target::kNone) {
    // The unrounded ratio is compared, limit included: 0.9996 against "≥ 1.00" prints as 1.000 and
    // is still SHORT.
    const bool met = figure.target == Target::kAtLeast ? *row.ratio_value >= figure.limit
                                                       : *row.ratio_value <= figure.limit;
    row.verdict = met ? "met" : "SHORT";
  }
  return row;
}

// A bare pipe would end the Markdown cell and shift the columns after it.
std::string Escape(const std::string& cell) {
  std::string out;
  for (char c : cell) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

// Google Benchmark writes NaN and inf (the spread of a constant counter, for
// one), which JSON has no words for; they become null.
std::string WithoutNonFinite(const std::string& text) {
  // The colon ties the match to a value position. The resulting null is not a number, so NumbersOf
  // leaves the metric out.
  static const std::regex non_finite(R"(:\s*-?(NaN|nan|inf|Infinity)\b)");
  return std::regex_replace(text, non_finite, ": null");
}

void PrintMarkdown(const std::vector<Row>& rows) {
  std::cout << "| Figure | Measured | Baseline | Ratio (min–max) | Target | Verdict |\n"
            << "|---|---:|---:|---:|---:|---|\n";
  for (const Row& row : rows) {
    std::cout << "| " << Escape(row.figure) << " | " << Escape(row.measured) << " | "
              << Escape(row.baseline) << " | " << row.ratio << " | " << row.target << " | "
              << row.verdict << " |\n";
  }
}

void PrintJson(const std::vector<Row>& rows) {
  json out = json::array();
  for (const Row& row : rows) {
    json item = {{"name", row.name},         {"figure", row.figure},
                 {"metric", row.metric},     {"measured", row.measured},
                 {"baseline", row.baseline}, {"target", row.target},
                 {"verdict", row.verdict}};
    // The target as numbers: the ratio must be at least (or at most) this.
    item["target_ratio"] = row.target_kind == Target::kNone ? json(nullptr) : json(*row.limit);
    item["target_kind"] = row.target_kind == Target::kAtLeast  ? json("at_least")
                          : row.target_kind == Target::kAtMost ? json("at_most")
                                                               : json(nullptr);
    item["value"] = row.value ? json(*row.value) : json(nullptr);
    item["baseline_value"] = row.baseline_value ? json(*row.baseline_value) : json(nullptr);
    item["ratio"] = row.ratio_value ? json(*row.ratio_value) : json(nullptr);
    item["ratio_min"] = row.ratio_min ? json(*row.ratio_min) : json(nullptr);
    item["ratio_max"] = row.ratio_max ? json(*row.ratio_max) : json(nullptr);
    // Testing ratio_min alone is enough, as Evaluate sets the minimum and maximum together.
    item["range"] = row.ratio_min ? json::array({*row.ratio_min, *row.ratio_max}) : json(nullptr);
    item["limit"] = row.limit ? json(*row.limit) : json(nullptr);
    item["repetitions"] = row.repetitions;
    out.push_back(item);
  }
  std::cout << out.dump(2) << "\n";
}

// Tests the measured benchmark's name, not the row's name or its baselines. An empty prefix
// matches every figure.
bool LeftOut(const Figure& figure, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
    return figure.measured.compare(0, prefix.size(), prefix) == 0;
  });
}

// What each row compares, for the documentation: each floor once, with the
// rows that use it.
void PrintFloors(const std::vector<std::string>& left_out) {
  // A vector rather than a map, to keep the floors in the order of Figures().
  std::vector<std::pair<std::string, std::string>> floors;  // floor, labels
  for (const Figure& figure : Figures()) {
    if (figure.floor.empty() || LeftOut(figure, left_out)) continue;
    std::string label = figure.label;
    // Strips leading spaces, which would otherwise end up inside the bold markers or the joined
    // list.
    label.erase(0, label.find_first_not_of(' '));
    auto same = std::find_if(floors.begin(), floors.end(),
                             [&](const auto& entry) { return entry.first == figure.floor; });
    if (same == floors.end()) {
      floors.emplace_back(figure.floor, label);
    } else {
      same->second += "; " + label;
    }
  }
  for (const auto& [floor, labels] : floors) {
    std::cout << "- **" << labels << "**: " << floor << ".\n";
  }
}

}  // namespace
}  // namespace tessadon_bench

int main(int argc, char** argv) {
  using namespace tessadon_bench;
  bool as_json = false;
  bool floors = false;
  std::vector<std::string> files;
  std::vector<std::string> left_out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      as_json = true;
    } else if (arg == "--leave-out") {
      if (i + 1 == argc) {
        std::cerr << "bench_table: --leave-out needs a benchmark name prefix\n";
        return 2;
      }
      // The next argument is consumed whatever it looks like, so a prefix may start with a dash.
      left_out.push_back(argv[++i]);
    } else if (arg == "--floors") {
      floors = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "usage: bench_table [--json] [--leave-out PREFIX]... FILE...\n"
                   "       bench_table --floors  (what each row compares, as Markdown)\n";
      return 0;
    } else if (arg == "--version") {
      std::cout << "bench_table 1.0.0\n";
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "bench_table: unknown option '" << arg << "'\n";
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  // Handled after the loop so that a --leave-out given after --floors still applies.
  if (floors) {
    PrintFloors(left_out);
    return 0;
  }
  if (files.empty()) {
    std::cerr << "usage: bench_table [--json] FILE...\n";
    return 2;
  }
  // All files fill one map, so a figure and its baseline may come from different programs.
  std::map<std::string, Result> results;
  for (const std::string& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, bad input yields a discarded document. A file that cannot be opened
    // reads as empty text and is skipped the same way; its figures then show as not measured.
    const json document = json::parse(WithoutNonFinite(text.str()), nullptr,
                                      /*allow_exceptions=*/false);
    if (document.is_discarded()) {
      std::cerr << "bench_table: " << file << ": not JSON (skipped)\n";
      continue;
    }
    AddBenchmarks(document, &results);
    AddFacts(document, &results);
  }
  std::vector<Row> rows;
  bool complete = true;
  for (const Figure& figure : Figures()) {
    // Left-out figures get no row and so cannot affect the exit status.
    if (LeftOut(figure, left_out)) continue;
    rows.push_back(Evaluate(figure, results));
    if (rows.back().verdict == "MISSING") complete = false;
  }
  if (as_json) {
    PrintJson(rows);
  } else {
    PrintMarkdown(rows);
  }
  return complete ? 0 : 1;
}
