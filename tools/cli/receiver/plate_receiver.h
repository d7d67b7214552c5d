// The DeviceCommunication service of `tessadon listen`: every report is
// stored, its line queued for stdout, and only then answered SUCCESS. A
// report beyond the limits is answered FAILURE before anything of it is
// stored, and before it is parsed: its plates and images are counted on
// the received bytes, since a message of countless tiny plates costs ten
// times its size once parsed.
#pragma once

#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>

#include <cstddef>

#include "cli/receiver/line_queue.h"
#include "cli/receiver/receiver_metrics.h"
#include "cli/store/report_sink.h"
#include "gens/devmgt.grpc.pb.h"

namespace tessadon::cli {

// Far beyond any camera's report; the bytes are bounded by the message size.
struct ReportLimits {
  std::size_t max_plates = 1000;
  std::size_t max_images = 1001;  // its own image and one for each plate
};

// The service takes the request as received bytes (a ByteBuffer), which
// the generated Service cannot: it registers its one method itself, under
// the generated method's path.
class PlateReceiver final : public grpc::Service {
 public:
  // `sink` and `metrics` (none: not counted) must outlive the receiver.
  // Report lines go to `lines` (stdout when none is given).
  explicit PlateReceiver(ReportSink& sink, ReportLimits limits = {},
                         ReceiverMetrics* metrics = nullptr, LineQueue::Options lines = {});

  grpc::Status post_plate_info(grpc::ServerContext* context, const grpc::ByteBuffer* request,
                               com::quorvel::tessadon::hisi::StatusResponse* response);

 private:
  ReportSink& sink_;
  ReportLimits limits_;
  ReceiverMetrics* metrics_;
  LineQueue lines_;
};

// What the limits count, read off a serialised report.
struct ReportShape {
  std::size_t plates = 0;
  // Counted only while the plates are within `max_plates` (beyond it the
  // report is refused for its plates).
  std::size_t images = 0;
};

// Walks the fields of a serialised PlateInfoRequest without building it:
// the plates, and the non-empty images of the report and of each plate.
// False when the bytes are no report (the parse then tells why).
bool MeasureReport(grpc::protobuf::io::ZeroCopyInputStream* bytes, std::size_t max_plates,
                   ReportShape* shape);

// Why a report of this shape is beyond `limits` ("" when it is not).
std::string LimitExceeded(const ReportShape& shape, const ReportLimits& limits);

// How long the store may keep a call waiting: its deadline, or until its
// camera hangs up.
StoreWait WaitOfCall(const grpc::ServerContext& context);

}  // namespace tessadon::cli
