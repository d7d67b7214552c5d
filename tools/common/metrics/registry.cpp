/*
 * Keeps a tool's metrics and writes them as Prometheus text. Registering a metric claims its name
 * under the registry's lock and stores a heap-allocated family, so references handed out survive
 * later registrations. Updates go straight to relaxed atomics, while With() and Write() take the
 * family's lock to look up or walk its series. Expose() holds the registry's lock while each
 * family writes itself, callbacks included, so a callback must not register metrics or call
 * Expose() on the same registry.
 */
#include "common/metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tessadon::tools::metrics {
namespace {

// A failed exchange loads the current value into `seen`, so the retry adds `delta` to that and no
// concurrent update is lost.
void AddTo(std::atomic<double>* target, double delta) {
  double seen = target->load(std::memory_order_relaxed);
  while (!target->compare_exchange_weak(seen, seen + delta, std::memory_order_relaxed)) {
  }
}

// Digits may not come first: "a9" passes, "9a" fails. Only metric names may hold ':', and only
// label names are refused a leading "__".
bool ValidName(const std::string& name, bool label) {
  if (name.empty()) return false;
  if (label && name.rfind("__", 0) == 0) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                        (!label && c == ':');
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// HELP text escapes only '\' and line ends.
std::string EscapeHelp(const std::string& help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void WriteHead(const std::string& name, const std::string& help, const char* type,
               std::string* out) {
  *out += "# HELP " + name + " " + EscapeHelp(help) + "\n# TYPE " + name + " " + type + "\n";
}

// {a="x",b="y"}, with `extra` (already escaped) last; "" without labels.
std::string LabelText(const std::vector<std::string>& names,
                      const std::vector<std::string>& values, const std::string& extra = "") {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += (text.empty() ? "" : ",") + names[i] + "=\"" + EscapeLabelValue(values[i]) + "\"";
  }
  if (!extra.empty()) text += (text.empty() ? "" : ",") + extra;
  return text.empty() ? "" : "{" + text + "}";
}

// Gives the word for the # TYPE line. The general template has no body, so a family of another
// metric type does not compile.
template <typename Metric>
struct Kind;
template <>
struct Kind<Counter> {
  static constexpr const char* kType = "counter";
};
template <>
struct Kind<Gauge> {
  static constexpr const char* kType = "gauge";
};
template <>
struct Kind<Histogram> {
  static constexpr const char* kType = "histogram";
};

// Family::Write picks the overload by metric type. The two unnamed vectors are there so that it
// can call all three alike; only the histogram needs them, to rebuild its labels with `le` added.
void WriteSeries(const std::string& name, const std::string& labels, const Counter& counter,
                 const std::vector<std::string>&, const std::vector<std::string>&,
                 std::string* out) {
  *out += name + labels + " " + std::to_string(counter.value()) + "\n";
}

void WriteSeries(const std::string& name, const std::string& labels, const Gauge& gauge,
                 const std::vector<std::string>&, const std::vector<std::string>&,
                 std::string* out) {
  *out += name + labels + " " + FormatValue(gauge.value()) + "\n";
}

void WriteSeries(const std::string& name, const std::string& labels,
                 const Histogram& histogram, const std::vector<std::string>& label_names,
                 const std::vector<std::string>& values, std::string* out) {
  // One snapshot serves all the lines, so the buckets and _count come from the same reading.
  const Histogram::Snapshot snapshot = histogram.Read();
  const std::vector<double>& bounds = histogram.bounds();
  // Runs one step past the bounds for the +Inf bucket: bounds {1, 5} give the le values "1", "5"
  // and "+Inf".
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    const std::string le =
        "le=\"" + (i < bounds.size() ? FormatValue(bounds[i]) : std::string("+Inf")) + "\"";
    *out += name + "_bucket" + LabelText(label_names, values, le) + " " +
            std::to_string(snapshot.cumulative[i]) + "\n";
  }
  *out += name + "_sum" + labels + " " + FormatValue(snapshot.sum) + "\n";
  *out += name + "_count" + labels + " " + std::to_string(snapshot.count) + "\n";
}

// A single series without labels that stores no value: `read_` runs at each Write(), on the thread
// that asks for the text.
class CallbackFamily final : public FamilyBase {
 public:
  CallbackFamily(std::string name, std::string help, const char* type,
                 std::function<double()> read)
      : name_(std::move(name)), help_(std::move(help)), type_(type), read_(std::move(read)) {}

  void Write(std::string* out) const override {
    WriteHead(name_, help_, type_, out);
    *out += name_ + " " + FormatValue(read_()) + "\n";
  }

 private:
  const std::string name_;
  const std::string help_;
  // Kept as a pointer, so the text must outlive the family; the registry passes string literals.
  const char* type_;
  const std::function<double()> read_;
};

}  // namespace

void Gauge::Add(double delta) { AddTo(&value_, delta); }

// The extra bucket takes values above every bound. `bounds_` must stay declared before `buckets_`,
// whose size is computed from it.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    // Equal neighbours are refused too. An empty list is valid and leaves only the +Inf bucket.
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1]))
      throw std::invalid_argument("histogram bounds must be finite and ascending");
  }
  for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i] = 0;
}

void Histogram::Observe(double value) {
  // The first bucket whose bound is at or above the value; le is inclusive.
  const std::size_t bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  // With bounds {1, 5}, a value of 1 lands in bucket 0, 3 in bucket 1 and 7 in bucket 2, the last.
  // Bucket and sum are updated separately, so a Read() in between can see one without the other.
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  AddTo(&sum_, value);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    // Bucket counts 2, 0, 3 become 2, 2, 5, and the count is 5.
    running += buckets_[i].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(running);
  }
  // The count is the buckets' total, so that _count and +Inf always agree.
  snapshot.count = running;
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

std::vector<double> LatencyBuckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
          0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
}

template <typename Metric>
Metric& Family<Metric>::With(const std::vector<std::string>& values) {
  if (values.size() != labels_.size())
    throw std::invalid_argument(name_ + " takes " + std::to_string(labels_.size()) +
                                " label value(s)");
  std::lock_guard<std::mutex> lock(mutex_);
  // An unseen key gets a null pointer here, which marks the series as still to be made. The lock
  // gives two threads asking for the same new values one metric, and as the map holds pointers and
  // drops none, the reference stays good for the family's life.
  std::unique_ptr<Metric>& series = series_[values];
  if (series == nullptr) series = make_();
  return *series;
}

// Series come out in the map's order, sorted by label values. A family with no series yet writes
// just its two head lines.
template <typename Metric>
void Family<Metric>::Write(std::string* out) const {
  WriteHead(name_, help_, Kind<Metric>::kType, out);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [values, metric] : series_) {
    WriteSeries(name_, LabelText(labels_, values), *metric, labels_, values, out);
  }
}

// The member templates are defined here and not in the header, so other source files can link only
// against these three instantiations.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// The caller must hold `mutex_`. The name is recorded only after every check has passed, so a
// throw leaves `names_` as it was. "le" is refused for all families because histograms add that
// label themselves.
void Registry::Claim(const std::string& name, const std::vector<std::string>& labels) {
  if (!ValidName(name, false)) throw std::invalid_argument("bad metric name '" + name + "'");
  for (const std::string& label : labels) {
    if (!ValidName(label, true) || label == "le")
      throw std::invalid_argument("bad label name '" + label + "' of " + name);
  }
  if (std::find(names_.begin(), names_.end(), name) != names_.end())
    throw std::invalid_argument("metric " + name + " registered twice");
  names_.push_back(name);
}

template <typename Metric>
Family<Metric>& Registry::Add(const std::string& name, const std::string& help,
                              std::vector<std::string> labels,
                              typename Family<Metric>::Factory make) {
  std::lock_guard<std::mutex> lock(mutex_);
  Claim(name, labels);
  auto family = std::make_unique<Family<Metric>>(name, help, std::move(labels), std::move(make));
  // Taken before the move, which leaves `family` null; the object itself stays where it is on the
  // heap.
  Family<Metric>& added = *family;
  families_.push_back(std::move(family));
  return added;
}

// With no label names, With({}) makes the only series at once, so the counter is exposed as 0
// before its first increment.
Counter& Registry::AddCounter(const std::string& name, const std::string& help) {
  return AddCounterFamily(name, help, {}).With({});
}

Family<Counter>& Registry::AddCounterFamily(const std::string& name, const std::string& help,
                                            std::vector<std::string> labels) {
  return Add<Counter>(name, help, std::move(labels), [] { return std::make_unique<Counter>(); });
}

Gauge& Registry::AddGauge(const std::string& name, const std::string& help) {
  return Add<Gauge>(name, help, {}, [] { return std::make_unique<Gauge>(); }).With({});
}

Histogram& Registry::AddHistogram(const std::string& name, const std::string& help,
                                  std::vector<double> bounds) {
  Histogram probe(bounds);  // bad bounds throw before the name is taken
  return Add<Histogram>(name, help, {},
                        [bounds] { return std::make_unique<Histogram>(bounds); })
      .With({});
}

// Differs from the gauge form only in the # TYPE word. `read` is not called here, but first when
// the text is written.
void Registry::AddCallbackCounter(const std::string& name, const std::string& help,
                                  std::function<double()> read) {
  std::lock_guard<std::mutex> lock(mutex_);
  Claim(name, {});
  families_.push_back(std::make_unique<CallbackFamily>(name, help, "counter", std::move(read)));
}

void Registry::AddCallbackGauge(const std::string& name, const std::string& help,
                                std::function<double()> read) {
  std::lock_guard<std::mutex> lock(mutex_);
  Claim(name, {});
  families_.push_back(std::make_unique<CallbackFamily>(name, help, "gauge", std::move(read)));
}

// The lock is held for the whole pass, so a slow callback delays other scrapes and registrations.
std::string Registry::Expose() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& family : families_) family->Write(&out);
  return out;
}

// Unlike HELP text, a label value stands in double quotes, so these must be escaped as well: a"b
// becomes a\"b.
std::string EscapeLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  // NaN equals nothing, itself included, so the read-back test below could not end on it.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  // Tries more digits until the text reads back unchanged: 0.25 fails with one digit and passes
  // with two, while 10 passes at once as "1e+01". Seventeen digits are enough for any double, and
  // fit the buffer with sign, point and exponent.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

}  // namespace tessadon::tools::metrics
