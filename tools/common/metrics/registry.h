// Counters, gauges and histograms of a serving tool, written out in
// Prometheus' text exposition format (version 0.0.4) for a scrape of
// /metrics (metrics_endpoint.h).
//
// Metrics are registered once, before serving; the registry owns them and
// hands out references that stay valid for its life. Updating a metric is
// lock-free; looking up a labelled series takes the family's lock, so a hot
// path keeps the reference it was given.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessadon::tools::metrics {

// The MIME type of what Registry::Expose() writes.
inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
 public:
  void Increment(std::uint64_t by = 1) { value_.fetch_add(by, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  void Add(double delta);
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into fixed buckets by upper bound; the +Inf bucket is
// implied.
class Histogram {
 public:
  // `bounds` ascending and finite.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double value);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    std::uint64_t count = 0;  // the +Inf bucket's
  };
  Snapshot Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  // Not cumulative: a bucket each, the last one above every bound.
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<double> sum_{0};
};

// Bucket bounds for durations in seconds, from 100 µs to 10 s.
std::vector<double> LatencyBuckets();

class FamilyBase {
 public:
  virtual ~FamilyBase() = default;
  // Appends the family's # HELP, # TYPE and sample lines.
  virtual void Write(std::string* out) const = 0;
};

// One metric name and its series, one per set of label values.
template <typename Metric>
class Family final : public FamilyBase {
 public:
  using Factory = std::function<std::unique_ptr<Metric>()>;
  Family(std::string name, std::string help, std::vector<std::string> labels, Factory make)
      : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)),
        make_(std::move(make)) {}

  // The series of these label values (one per label name, in order), made
  // at its first use.
  Metric& With(const std::vector<std::string>& values);

  void Write(std::string* out) const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labels_;
  const Factory make_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Metric>> series_;
};

class Registry {
 public:
  // Names follow Prometheus' rules ([a-zA-Z_:][a-zA-Z0-9_:]*, labels without
  // ':', none starting "__"); a bad or repeated name throws
  // std::invalid_argument, as it is the program's mistake.
  Counter& AddCounter(const std::string& name, const std::string& help);
  Family<Counter>& AddCounterFamily(const std::string& name, const std::string& help,
                                    std::vector<std::string> labels);
  Gauge& AddGauge(const std::string& name, const std::string& help);
  Histogram& AddHistogram(const std::string& name, const std::string& help,
                          std::vector<double> bounds);
  // Read at each scrape, for values another part of the program keeps
  // already (a queue's length, its counts). `read` must be safe to call
  // from the endpoint's thread.
  void AddCallbackCounter(const std::string& name, const std::string& help,
                          std::function<double()> read);
  void AddCallbackGauge(const std::string& name, const std::string& help,
                        std::function<double()> read);

  // Every family in the order of registration.
  std::string Expose() const;

 private:
  void Claim(const std::string& name, const std::vector<std::string>& labels);
  template <typename Metric>
  Family<Metric>& Add(const std::string& name, const std::string& help,
                      std::vector<std::string> labels, typename Family<Metric>::Factory make);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
  std::vector<std::string> names_;
};

// Exposition text of a label value: '\', '"' and line ends escaped.
std::string EscapeLabelValue(const std::string& value);
// A sample value as the format writes it: +Inf, -Inf, NaN, or the shortest
// decimal that reads back as the same double.
std::string FormatValue(double value);

}  // namespace tessadon::tools::metrics
