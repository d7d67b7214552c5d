// The metrics of `tessadon listen` (tessadon_listen_*): what became of each
// report, how long the store took, and how many reports each of its
// durable writes carried.
#pragma once

#include <cstddef>

#include "common/metrics/registry.h"

namespace tessadon::cli {

class ReceiverMetrics {
 public:
  // Registers the receiver's metrics with `registry`, which must outlive
  // this.
  explicit ReceiverMetrics(tools::metrics::Registry* registry);

  void Received() { received_.Increment(); }
  // Refused before the store saw it: over --max-plates or --max-images.
  void RefusedOverLimit() { refused_limit_.Increment(); }
  void RefusedStoreFailed() { refused_store_.Increment(); }
  // Stored and answered SUCCESS; a repeat was stored before and nothing of
  // it was written again.
  void Stored(bool repeat) { (repeat ? repeated_ : stored_).Increment(); }
  void StoreTook(double seconds) { store_seconds_.Observe(seconds); }
  // One durable write of the store made `reports` reports durable (the
  // store tells, through ReportSinkOptions::batch_written).
  void ObserveBatch(std::size_t reports) { batch_reports_.Observe(static_cast<double>(reports)); }

 private:
  tools::metrics::Counter& received_;
  tools::metrics::Counter& stored_;
  tools::metrics::Counter& repeated_;
  tools::metrics::Family<tools::metrics::Counter>& refused_;
  tools::metrics::Counter& refused_limit_;
  tools::metrics::Counter& refused_store_;
  tools::metrics::Histogram& store_seconds_;
  tools::metrics::Histogram& batch_reports_;
};

}  // namespace tessadon::cli
