/*
 * Takes plate reports over gRPC as raw bytes, refuses those with too many plates or images, and
 * hands the rest to a sink. In post_plate_info, MeasureReport walks the bytes and LimitExceeded
 * judges the counts; then the report is parsed and stored, under the wait that WaitOfCall draws
 * from the call. When the walk fails, the parse decides, and ShapeOf counts on the parsed message
 * instead. The sink's line is queued after a successful store, so the queue has no part in the
 * answer. Refusals travel as FAILURE inside an OK reply, while unparsable bytes give a gRPC error.
 */
#include "cli/receiver/plate_receiver.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/method_handler.h>
#include <chrono>
#include <cstdio>

#include "cli/core/output.h"
#include "common/text/terminal_text.h"

namespace tessadon::cli {

namespace hisi = com::quorvel::tessadon::hisi;
using google::protobuf::internal::WireFormatLite;

namespace {

constexpr int kReportImage = hisi::PlateInfoRequest::kImagebufferFieldNumber;
constexpr int kReportPlate = hisi::PlateInfoRequest::kPlateinfosFieldNumber;
constexpr int kPlateImage = hisi::BasicPlateInfo::kImagebufferFieldNumber;

// A wire tag is the field number shifted left by three, with the wire type in the low bits: field
// 1 as length-delimited gives 1 << 3 | 2 = 10. A field of the same number with another wire type
// does not match, and the walks skip it as unknown.
constexpr std::uint32_t Tag(int field) {
  return static_cast<std::uint32_t>(field) << 3 | WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
}

// The bytes of a length-delimited field: *empty tells whether there were
// none. As the parse does, the last occurrence of a field counts.
bool SkipBytes(google::protobuf::io::CodedInputStream* in, bool* empty) {
  std::uint32_t length = 0;
  if (!in->ReadVarint32(&length)) return false;
  *empty = length == 0;
  return in->Skip(static_cast<int>(length));
}

// Whether the plate's image (its last occurrence) is not empty.
bool MeasurePlate(google::protobuf::io::CodedInputStream* in, bool* image) {
  std::uint32_t length = 0;
  if (!in->ReadVarint32(&length)) return false;
  // The limit confines ReadTag to this plate's bytes. Without it the loop would run on into the
  // fields of the report that follow.
  const auto limit = in->PushLimit(static_cast<int>(length));
  bool empty = true;
  *image = false;
  while (const std::uint32_t tag = in->ReadTag()) {
    if (tag == Tag(kPlateImage)) {
      if (!SkipBytes(in, &empty)) return false;
      *image = !empty;
    } else if (!WireFormatLite::SkipField(in, tag)) {
      return false;
    }
  }
  // ReadTag gives 0 both at the limit and on a malformed tag; this tells a plate that ended
  // cleanly from a broken one.
  if (!in->ConsumedEntireMessage()) return false;
  // Restores the outer limit, so that MeasureReport can go on behind this plate.
  in->PopLimit(limit);
  return true;
}

// The same counts as MeasureReport, taken from a parsed report. A report with its own image and
// three plates, two of them with images, gives 3 plates and 3 images.
ReportShape ShapeOf(const hisi::PlateInfoRequest& report) {
  ReportShape shape;
  shape.plates = static_cast<std::size_t>(report.plateinfos_size());
  shape.images = report.imagebuffer().empty() ? 0 : 1;
  for (const hisi::BasicPlateInfo& plate : report.plateinfos()) {
    if (!plate.imagebuffer().empty()) ++shape.images;
  }
  return shape;
}

}  // namespace

bool MeasureReport(grpc::protobuf::io::ZeroCopyInputStream* bytes, std::size_t max_plates,
                   ReportShape* shape) {
  google::protobuf::io::CodedInputStream in(bytes);
  *shape = {};
  // Presence and content are tracked apart: an empty image field satisfies the required field but
  // does not count as an image.
  bool has_image = false;
  bool image = false;
  std::size_t plate_images = 0;
  while (const std::uint32_t tag = in.ReadTag()) {
    bool empty = true;
    if (tag == Tag(kReportImage)) {
      if (!SkipBytes(&in, &empty)) return false;
      has_image = true;
      image = !empty;
    } else if (tag == Tag(kReportPlate)) {
      // Beyond the limit only the count matters: the plate is skipped.
      bool plate_image = false;
      // The count goes up before the comparison, so with a limit of 1000 the 1001st plate is the
      // first to be skipped. The walk still runs to the end, so the refusal can name the full
      // number of plates.
      if (++shape->plates > max_plates ? !SkipBytes(&in, &empty)
                                       : !MeasurePlate(&in, &plate_image))
        return false;
      if (plate_image) ++plate_images;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return false;
    }
  }
  // A report without its required image fails to parse, whatever its size.
  if (!in.ConsumedEntireMessage() || !has_image) return false;
  shape->images = (image ? 1 : 0) + plate_images;
  return true;
}

std::string LimitExceeded(const ReportShape& shape, const ReportLimits& limits) {
  // Plates are judged first, since the image count is incomplete once they exceed their limit. A
  // count equal to its limit passes.
  if (shape.plates > limits.max_plates) {
    return std::to_string(shape.plates) + " plates, more than the " +
           std::to_string(limits.max_plates) + " allowed (--max-plates)";
  }
  if (shape.images > limits.max_images) {
    return std::to_string(shape.images) + " images, more than the " +
           std::to_string(limits.max_images) + " allowed (--max-images)";
  }
  return "";
}

PlateReceiver::PlateReceiver(ReportSink& sink, ReportLimits limits, ReceiverMetrics* metrics,
                             LineQueue::Options lines)
    : sink_(sink), limits_(limits), metrics_(metrics), lines_(std::move(lines)) {
  using Handler = grpc::internal::RpcMethodHandler<PlateReceiver, grpc::ByteBuffer,
                                                   hisi::StatusResponse, grpc::ByteBuffer,
                                                   grpc::protobuf::MessageLite>;
  // The service base class takes ownership of the method object. The handler keeps a plain pointer
  // to this receiver, so the receiver must stay alive and in place while the server runs.
  AddMethod(new grpc::internal::RpcServiceMethod(
      hisi::DeviceCommunication::method_paths[0], grpc::internal::RpcMethod::NORMAL_RPC,
      new Handler(
          [](PlateReceiver* service, grpc::ServerContext* context,
             const grpc::ByteBuffer* request, hisi::StatusResponse* response) {
            return service->post_plate_info(context, request, response);
          },
          this)));
}

StoreWait WaitOfCall(const grpc::ServerContext& context) {
  StoreWait wait;
  const auto deadline = context.deadline();
  // The maximal time point is how gRPC says that the call has no deadline; wait.deadline then
  // keeps its default.
  if (deadline != std::chrono::system_clock::time_point::max()) {
    const auto left = deadline - std::chrono::system_clock::now();
    // Moves the deadline to the steady clock by way of the time left: a call due in 5 s gets
    // steady now + 5 s. Later changes of the system time then do not stretch or shorten the wait.
    // The context is captured by address below, so the result must not outlive the call.
    wait.deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  }
  // gRPC allows asking from any thread.
  wait.gave_up = [call = &context] { return call->IsCancelled(); };
  return wait;
}

grpc::Status PlateReceiver::post_plate_info(grpc::ServerContext* context,
                                            const grpc::ByteBuffer* request,
                                            hisi::StatusResponse* response) {
  if (metrics_ != nullptr) metrics_->Received();
  // The reader only reads the buffer; gRPC's reader type wants it mutable.
  auto* bytes = const_cast<grpc::ByteBuffer*>(request);
  ReportShape shape;
  bool measured = false;
  {
    // The block ends this reader before GenericDeserialize starts reading the same buffer from its
    // beginning.
    grpc::ProtoBufferReader reader(bytes);
    measured = reader.status().ok() && MeasureReport(&reader, limits_.max_plates, &shape);
  }
  // A failed walk leaves the error empty, which sends the bytes to the parse for the verdict.
  std::string error = measured ? LimitExceeded(shape, limits_) : "";
  hisi::PlateInfoRequest report;
  if (error.empty()) {
    // As gRPC's own parse of a request would answer.
    grpc::Status parsed =
        grpc::GenericDeserialize<grpc::ProtoBufferReader, hisi::PlateInfoRequest>(bytes, &report);
    // This report was counted as received but as neither stored nor refused, so the received total
    // can exceed the sum of the other counters.
    if (!parsed.ok()) return parsed;
    // Bytes the walk did not take are counted on the message.
    if (!measured) error = LimitExceeded(ShapeOf(report), limits_);
  }
  if (!error.empty()) {
    if (metrics_ != nullptr) metrics_->RefusedOverLimit();
    WriteErrorLine("tessadon: report from " + tools::EscapeForTerminal(context->peer()) +
                   " refused, answered FAILURE: " + tools::EscapeForTerminal(error) + '\n');
    response->set_status(hisi::FAILURE);
    return grpc::Status::OK;
  }
  StoredReport stored;
  // The time covers the whole Store call, any waiting in it included, for failures as well as
  // successes.
  const auto start = std::chrono::steady_clock::now();
  const bool ok = sink_.Store(report, context->peer(), WaitOfCall(*context), &stored, &error);
  if (metrics_ != nullptr) {
    metrics_->StoreTook(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (ok) {
      metrics_->Stored(stored.repeat);
    } else {
      metrics_->RefusedStoreFailed();
    }
  }
  if (!ok) {
    WriteErrorLine("tessadon: report from " + tools::EscapeForTerminal(context->peer()) +
                   " not stored, answered FAILURE: " + tools::EscapeForTerminal(error) + '\n');
    response->set_status(hisi::FAILURE);
    return grpc::Status::OK;
  }
  // The report is on disk already: a stdout that is slow, full or closed
  // loses its line, never the report or its answer.
  lines_.Push(std::move(stored.line));
  response->set_status(hisi::SUCCESS);
  return grpc::Status::OK;
}

}  // namespace tessadon::cli
