/*
 * Registers the counters and histograms of the report receiver once, at construction, and keeps
 * references to them. The inline methods of ReceiverMetrics then update these directly, without a
 * lookup by name. Because the references point into the registry, the registry has to outlive the
 * object.
 */
#include "cli/receiver/receiver_metrics.h"

namespace tessadon::cli {

namespace metrics = tools::metrics;

// Members are initialised in the order of their declaration, so refused_ must stay declared before
// refused_limit_ and refused_store_, which are drawn from it. Their label values are fixed here,
// so a refusal needs no label lookup. The batch bounds double from 1 to 256.
ReceiverMetrics::ReceiverMetrics(metrics::Registry* registry)
    : received_(registry->AddCounter("tessadon_listen_reports_received_total",
                                     "Plate reports received, whatever their answer")),
      stored_(registry->AddCounter("tessadon_listen_reports_stored_total",
                                   "Plate reports stored and answered SUCCESS, repeats not "
                                   "counted")),
      repeated_(registry->AddCounter("tessadon_listen_reports_repeated_total",
                                     "Plate reports answered SUCCESS as repeats of a report "
                                     "stored before (the same bytes), not written again")),
      refused_(registry->AddCounterFamily("tessadon_listen_reports_refused_total",
                                          "Plate reports answered FAILURE, by reason: limit "
                                          "(over --max-plates or --max-images), store (the "
                                          "store failed)",
                                          {"reason"})),
      refused_limit_(refused_.With({"limit"})),
      refused_store_(refused_.With({"store"})),
      store_seconds_(registry->AddHistogram("tessadon_listen_store_duration_seconds",
                                            "Time the store took for one report, stored or not",
                                            metrics::LatencyBuckets())),
      batch_reports_(registry->AddHistogram(
          "tessadon_listen_store_batch_reports",
          "Reports made durable by one write of the store (a commit, a synced line)",
          {1, 2, 4, 8, 16, 32, 64, 128, 256})) {}

}  // namespace tessadon::cli
