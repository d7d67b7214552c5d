// The metrics registry's exposition text and the --metrics endpoint.
#include <httplib.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/metrics/metrics_endpoint.h"
#include "common/metrics/registry.h"

namespace {

using tessadon::tools::metrics::Family;
using tessadon::tools::metrics::Counter;
using tessadon::tools::metrics::MetricsEndpoint;
using tessadon::tools::metrics::Registry;

TEST(MetricsRegistry, LabelValuesAndHelpAreEscaped) {
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", "plain"},
      {"back\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"", ""},
  };
  // Each case needs a fresh registry, as a name can be registered only once. The case with all
  // three special characters shows that each is escaped once, with no escape escaped again.
  for (const Case& c : cases) {
    Registry registry;
    // The help text carries a backslash and a newline, which must be escaped too, or the newline
    // would split the comment line.
    registry.AddCounterFamily("t_total", "a\\b\nc", {"v"}).With({c.value}).Increment(3);
    EXPECT_EQ(registry.Expose(),
              "# HELP t_total a\\\\b\\nc\n# TYPE t_total counter\nt_total{v=\"" + c.written +
                  "\"} 3\n")
        << c.value;
  }
}

TEST(MetricsRegistry, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Registry registry;
  auto& histogram = registry.AddHistogram("t_seconds", "h", {0.1, 1, 2.5});
  // A value on a bound counts in that bound's bucket.
  for (double v : {0.05, 0.1, 0.7, 2.0, 10.0}) histogram.Observe(v);
  // Each bucket includes those below it: 0.05 and 0.1 give 2, 0.7 makes 3, 2.0 makes 4, and 10.0,
  // above the last bound, appears only under +Inf, which equals the count. The sum is 0.05 + 0.1 +
  // 0.7 + 2 + 10 = 12.85.
  EXPECT_EQ(registry.Expose(),
            "# HELP t_seconds h\n# TYPE t_seconds histogram\n"
            "t_seconds_bucket{le=\"0.1\"} 2\n"
            "t_seconds_bucket{le=\"1\"} 3\n"
            "t_seconds_bucket{le=\"2.5\"} 4\n"
            "t_seconds_bucket{le=\"+Inf\"} 5\n"
            "t_seconds_sum 12.85\n"
            "t_seconds_count 5\n");
}

TEST(MetricsRegistry, FamiliesInRegistrationOrderSeriesByLabels) {
  Registry registry;
  // The reference is used again after more metrics are registered, so registration must not move
  // existing families.
  Family<Counter>& calls = registry.AddCounterFamily("calls_total", "c", {"method", "code"});
  registry.AddGauge("queue_bytes", "g").Set(1.5);
  // The value comes from the function; 7.0 is written without a fraction.
  registry.AddCallbackCounter("read_total", "r", [] { return 7.0; });
  calls.With({"login", "OK"}).Increment();
  calls.With({"login", "OK"}).Increment();
  calls.With({"alarm_out", "INTERNAL"}).Increment();
  // "alarm_out" stands before "login" although it was counted later: series are sorted by label
  // values, while families keep the order in which they were added.
  EXPECT_EQ(registry.Expose(),
            "# HELP calls_total c\n# TYPE calls_total counter\n"
            "calls_total{method=\"alarm_out\",code=\"INTERNAL\"} 1\n"
            "calls_total{method=\"login\",code=\"OK\"} 2\n"
            "# HELP queue_bytes g\n# TYPE queue_bytes gauge\nqueue_bytes 1.5\n"
            "# HELP read_total r\n# TYPE read_total counter\nread_total 7\n");
}

TEST(MetricsRegistry, BadNamesAndBoundsAreRefused) {
  Registry registry;
  // Makes the last name in the list below a duplicate; the other names are malformed.
  registry.AddCounter("taken_total", "x");
  for (const char* name : {"", "9lives", "has-dash", "taken_total"}) {
    EXPECT_THROW(registry.AddCounter(name, "x"), std::invalid_argument) << name;
  }
  // `le` belongs to histogram buckets, a leading double underscore is reserved, and neither a
  // colon nor a space may stand in a label name.
  for (const char* label : {"le", "__reserved", "a:b", "sp ace"}) {
    EXPECT_THROW(registry.AddCounterFamily(std::string("l_") + "total", "x", {label}),
                 std::invalid_argument)
        << label;
  }
  // Bounds must strictly increase; equal ones are refused as well.
  EXPECT_THROW(registry.AddHistogram("h", "x", {1, 1}), std::invalid_argument);
  // The family itself is well formed; the single value given for its two labels is what must
  // throw.
  EXPECT_THROW(registry.AddCounterFamily("two_total", "x", {"a", "b"}).With({"only"}),
               std::invalid_argument);
}

TEST(MetricsRegistry, ConcurrentUpdatesAreAllCounted) {
  Registry registry;
  Counter& counter = registry.AddCounter("n_total", "n");
  auto& histogram = registry.AddHistogram("h", "h", {1});
  auto& gauge = registry.AddGauge("g", "g");
  Family<Counter>& family = registry.AddCounterFamily("f_total", "f", {"k"});
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.Increment();
        histogram.Observe(0.5);
        gauge.Add(1);
        // Two series shared by four threads each, so both the lookup and the increments are
        // contended.
        family.With({std::to_string(t % 2)}).Increment();
      }
    });
  }
  // The totals are final only once all threads have ended.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.value(), kThreads * kEach);
  EXPECT_EQ(histogram.Read().count, kThreads * kEach);
  // 0.5 and its multiples up to 80000 are exact in binary, so the sum can be compared for
  // equality.
  EXPECT_EQ(histogram.Read().sum, kThreads * kEach * 0.5);
  EXPECT_EQ(gauge.value(), kThreads * kEach);
  EXPECT_EQ(family.With({"0"}).value() + family.With({"1"}).value(), kThreads * kEach);
}

TEST(MetricsEndpoint, ServesGetOnlyAtMetricsAndHoldsItsPort) {
  Registry registry;
  registry.AddCounter("up_total", "u").Increment();
  std::string error;
  // Port 0 lets the system choose a free port; bound() tells which one it was.
  std::unique_ptr<MetricsEndpoint> endpoint =
      MetricsEndpoint::Start("127.0.0.1:0", &registry, &error);
  ASSERT_NE(endpoint, nullptr) << error;
  const std::string bound = endpoint->bound();
  ASSERT_EQ(bound.rfind("127.0.0.1:", 0), 0u) << bound;
  // Takes the digits after the last colon.
  const int port = std::stoi(bound.substr(bound.rfind(':') + 1));
  ASSERT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  auto got = client.Get("/metrics");
  // The result holds no response when the connection failed, so it is tested before its fields are
  // read.
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Serving the page must not change the registry, or this later text would differ from the body.
  EXPECT_EQ(got->body, registry.Expose());
  auto elsewhere = client.Get("/");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);
  auto posted = client.Post("/metrics");
  ASSERT_TRUE(posted);
  // 405 rather than 404: the path exists, but only for reading.
  EXPECT_EQ(posted->status, 405);
  auto deleted = client.Delete("/metrics");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 405);

  // A second server on the port fails instead of sharing it.
  EXPECT_EQ(MetricsEndpoint::Start(bound, &registry, &error), nullptr);
  // `bound` holds the actual port, so the second start asks for exactly the one in use.
  EXPECT_NE(error.find("cannot serve metrics on " + bound), std::string::npos) << error;
  // A socket path, an address without a port, an unclosed bracket, and a port above 65535.
  for (const char* address : {"unix:/tmp/m", "127.0.0.1", "[::1", "host:99999"}) {
    // Cleared so that each address has to produce an error of its own.
    error.clear();
    EXPECT_EQ(MetricsEndpoint::Start(address, &registry, &error), nullptr) << address;
    EXPECT_FALSE(error.empty()) << address;
  }
}

}  // namespace
