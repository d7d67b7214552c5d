// Joins the JSON output of the benchmark programs (and a facts file) into the
// one table of figures, baselines and ratios that bench/run prints.
//
//   bench_table [--json] FILE...
//
// Each FILE is Google Benchmark JSON (--benchmark_out_format=json) or
// {"facts": [{"name": ..., "value": ..., "unit": ...}]}. With repetitions the
// median is used. Exit status 0 when every figure with a target was measured,
// whatever the verdicts; 1 when one is missing or failed; 2 on bad usage.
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

struct Result {
  std::map<std::string, double> values;  // metric -> value
  std::string unit;                      // of a fact
  std::string error;
  bool from_median = false;
};

double ToNanoseconds(double value, const std::string& unit) {
  if (unit == "us") return value * 1e3;
  if (unit == "ms") return value * 1e6;
  if (unit == "s") return value * 1e9;
  return value;
}

void AddBenchmarks(const json& document, std::map<std::string, Result>* results) {
  for (const json& entry : document.value("benchmarks", json::array())) {
    const std::string run_name = entry.value("run_name", entry.value("name", ""));
    const bool aggregate = entry.value("run_type", "") == "aggregate";
    if (aggregate && entry.value("aggregate_name", "") != "median") continue;
    Result& result = (*results)[run_name];
    if (result.from_median && !aggregate) continue;
    if (entry.value("error_occurred", false)) {
      result.error = entry.value("error_message", "error");
      continue;
    }
    result.from_median = aggregate;
    for (const auto& [key, value] : entry.items()) {
      if (value.is_number()) result.values[key] = value.get<double>();
    }
    if (result.values.count("real_time") != 0) {
      result.values["real_time"] =
          ToNanoseconds(result.values["real_time"], entry.value("time_unit", "ns"));
    }
  }
}

void AddFacts(const json& document, std::map<std::string, Result>* results) {
  for (const json& fact : document.value("facts", json::array())) {
    Result& result = (*results)[fact.value("name", "")];
    result.values["value"] = fact.value("value", 0.0);
    result.unit = fact.value("unit", "");
  }
}

const Result* Find(const std::map<std::string, Result>& results, const std::string& name) {
  auto exact = results.find(name);
  if (exact != results.end()) return &exact->second;
  for (const auto& [run_name, result] : results) {
    if (run_name.compare(0, name.size() + 1, name + "/") == 0) return &result;
  }
  return nullptr;
}

std::optional<double> Metric(const Result* result, const std::string& metric) {
  if (result == nullptr || !result->error.empty()) return std::nullopt;
  auto it = result->values.find(metric);
  if (it == result->values.end()) return std::nullopt;
  return it->second;
}

std::string Printf(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

std::string Scaled(double value, const char* unit) {
  if (value >= 1e9) return Printf("%.2f G", value / 1e9) + unit;
  if (value >= 1e6) return Printf("%.1f M", value / 1e6) + unit;
  if (value >= 1e3) return Printf("%.1f k", value / 1e3) + unit;
  return Printf("%.1f ", value) + unit;
}

std::string Duration(double nanoseconds) {
  if (nanoseconds >= 1e6) return Printf("%.2f ms", nanoseconds / 1e6);
  if (nanoseconds >= 1e3) return Printf("%.1f µs", nanoseconds / 1e3);
  return Printf("%.1f ns", nanoseconds);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Format(const Figure& figure, const std::string& metric, const Result& result) {
  const double value = result.values.at(metric);
  std::string text;
  if (metric == "bytes_per_second") {
    text = Printf("%.1f MB/s", value / 1e6);
  } else if (metric == "items_per_second" || EndsWith(metric, "calls_per_s")) {
    text = Scaled(value, "calls/s");
  } else if (EndsWith(metric, "_us")) {
    text = Duration(value * 1e3);
  } else if (metric == "real_time") {
    text = Duration(value);
  } else if (result.unit == "bytes") {
    text = Printf("%.0f B", value) + Printf(" (%.1f KiB)", value / 1024);
  } else {
    text = Printf("%.0f", value) + (result.unit.empty() ? "" : " " + result.unit);
  }
  if (figure.with_time && result.values.count("real_time") != 0) {
    text = Duration(result.values.at("real_time")) + ", " + text;
  }
  return text;
}

struct Row {
  std::string figure, measured, baseline, ratio, target, verdict;
  std::optional<double> value, baseline_value, ratio_value;
  std::string metric;
};

Row Evaluate(const Figure& figure, const std::map<std::string, Result>& results) {
  Row row;
  row.figure = figure.label;
  row.metric = figure.metric;
  if (figure.target == Target::kAtLeast) row.target = Printf("≥ %.2f", figure.limit);
  if (figure.target == Target::kAtMost) row.target = Printf("≤ %.2f", figure.limit);
  const Result* measured = Find(results, figure.measured);
  row.value = Metric(measured, figure.metric);
  if (!row.value) {
    row.measured = measured != nullptr && !measured->error.empty() ? "error: " + measured->error
                                                                   : "not measured";
    row.verdict = figure.target == Target::kNone ? "—" : "MISSING";
    return row;
  }
  row.measured = Format(figure, figure.metric, *measured);
  const std::string& baseline_metric =
      figure.baseline_metric.empty() ? figure.metric : figure.baseline_metric;
  const Result* slowest = nullptr;
  for (const std::string& name : figure.baselines) {
    const Result* candidate = Find(results, name);
    const std::optional<double> value = Metric(candidate, baseline_metric);
    if (!value) {
      row.baseline = "not measured: " + name;
      row.verdict = figure.target == Target::kNone ? "—" : "MISSING";
      return row;
    }
    const bool slower = !row.baseline_value || (figure.higher_is_better ? *value < *row.baseline_value
                                                                        : *value > *row.baseline_value);
    if (slower) {
      slowest = candidate;
      row.baseline_value = value;
    }
  }
  if (slowest == nullptr) {
    row.verdict = "—";
    return row;
  }
  row.baseline = Format(figure, baseline_metric, *slowest);
  row.ratio_value = *row.value / *row.baseline_value;
  row.ratio = Printf("%.3f", *row.ratio_value);
  if (figure.target == Target::kNone) {
    row.verdict = "—";
  } else {
    const bool met = figure.target == Target::kAtLeast ? *row.ratio_value >= figure.limit
                                                       : *row.ratio_value <= figure.limit;
    row.verdict = met ? "met" : "SHORT";
  }
  return row;
}

std::string Escape(const std::string& cell) {
  std::string out;
  for (char c : cell) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

// Google Benchmark writes NaN and inf (the spread of a constant counter, for
// one), which JSON has no words for; they become null.
std::string WithoutNonFinite(const std::string& text) {
  static const std::regex non_finite(R"(:\s*-?(NaN|nan|inf|Infinity)\b)");
  return std::regex_replace(text, non_finite, ": null");
}

void PrintMarkdown(const std::vector<Row>& rows) {
  std::cout << "| Figure | Measured | Baseline | Ratio | Target | Verdict |\n"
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
    json item = {{"figure", row.figure},   {"metric", row.metric}, {"measured", row.measured},
                 {"baseline", row.baseline}, {"target", row.target}, {"verdict", row.verdict}};
    item["value"] = row.value ? json(*row.value) : json(nullptr);
    item["baseline_value"] = row.baseline_value ? json(*row.baseline_value) : json(nullptr);
    item["ratio"] = row.ratio_value ? json(*row.ratio_value) : json(nullptr);
    out.push_back(item);
  }
  std::cout << out.dump(2) << "\n";
}

}  // namespace
}  // namespace tessadon_bench

int main(int argc, char** argv) {
  using namespace tessadon_bench;
  bool as_json = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      as_json = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "usage: bench_table [--json] FILE...\n";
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
  if (files.empty()) {
    std::cerr << "usage: bench_table [--json] FILE...\n";
    return 2;
  }
  std::map<std::string, Result> results;
  for (const std::string& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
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
