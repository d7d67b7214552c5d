#include "reflection/reflection_service.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "reflection/descriptor_sets.h"

namespace tessadon::reflection {
namespace {

constexpr const char* kV1Name = "grpc.reflection.v1.ServerReflection";
constexpr const char* kV1AlphaName = "grpc.reflection.v1alpha.ServerReflection";

using Catalog = ReflectionServices::Catalog;

// The error travels inside an ordinary response, so a failed lookup does not end the stream and
// the client can go on asking.
template <class Response>
void Fail(Response* response, grpc::StatusCode code, std::string message) {
  auto* error = response->mutable_error_response();
  error->set_error_code(static_cast<int>(code));
  error->set_error_message(std::move(message));
}

template <class Response>
void SendFiles(const DescriptorIndex& index, const DescriptorIndex::File* file,
               Response* response) {
  auto* files = response->mutable_file_descriptor_response();
  // The requested file comes first and its imports follow, which saves the client a request for
  // each dependency.
  for (const DescriptorIndex::File* each : index.WithImports(file))
    files->add_file_descriptor_proto(each->bytes);
}

// The name a request looks up ("" for list_services and unknown kinds).
template <class Request>
const std::string& RequestedName(const Request& request) {
  switch (request.message_request_case()) {
    case Request::kFileByFilename:
      return request.file_by_filename();
    case Request::kFileContainingSymbol:
      return request.file_containing_symbol();
    case Request::kFileContainingExtension:
      return request.file_containing_extension().containing_type();
    case Request::kAllExtensionNumbersOfType:
      return request.all_extension_numbers_of_type();
    default: {
      // The function returns a reference, so the empty result needs an object that outlives the
      // call.
      static const std::string none;
      return none;
    }
  }
}

// The request as understood, without its unknown fields, so that a peer
// cannot make the answer carry what it sent unread.
template <class Request>
void Echo(const Request& request, Request* echo) {
  echo->set_host(request.host());
  switch (request.message_request_case()) {
    case Request::kFileByFilename:
      echo->set_file_by_filename(request.file_by_filename());
      break;
    case Request::kFileContainingSymbol:
      echo->set_file_containing_symbol(request.file_containing_symbol());
      break;
    case Request::kFileContainingExtension: {
      auto* extension = echo->mutable_file_containing_extension();
      extension->set_containing_type(request.file_containing_extension().containing_type());
      extension->set_extension_number(request.file_containing_extension().extension_number());
      break;
    }
    case Request::kAllExtensionNumbersOfType:
      echo->set_all_extension_numbers_of_type(request.all_extension_numbers_of_type());
      break;
    case Request::kListServices:
      // Calling the setter selects the list_services case; the text the client sent with it is not
      // repeated.
      echo->set_list_services("");
      break;
    default:
      break;
  }
}

template <class Request, class Response>
void Answer(const Catalog& catalog, const Request& request, Response* response) {
  const std::string& name = RequestedName(request);
  // Checked before Echo and the lookups, so an oversized name is neither searched for nor sent
  // back. 4096 bytes pass, 4097 do not.
  if (name.size() > kMaxNameBytes || request.host().size() > kMaxNameBytes) {
    Fail(response, grpc::StatusCode::INVALID_ARGUMENT,
         "names longer than " + std::to_string(kMaxNameBytes) + " bytes are refused");
    return;
  }
  response->set_valid_host(request.host());
  Echo(request, response->mutable_original_request());
  const DescriptorIndex& index = catalog.index;
  switch (request.message_request_case()) {
    case Request::kListServices: {
      auto* list = response->mutable_list_services_response();
      for (const std::string& service : catalog.services) list->add_service()->set_name(service);
      return;
    }
    case Request::kFileByFilename:
      if (const auto* file = index.FileByName(name)) return SendFiles(index, file, response);
      return Fail(response, grpc::StatusCode::NOT_FOUND, "no file named " + name);
    case Request::kFileContainingSymbol:
      if (const auto* file = index.FileContainingSymbol(name))
        return SendFiles(index, file, response);
      return Fail(response, grpc::StatusCode::NOT_FOUND, "no symbol named " + name);
    case Request::kFileContainingExtension: {
      const std::int32_t number = request.file_containing_extension().extension_number();
      if (const auto* file = index.FileContainingExtension(name, number))
        return SendFiles(index, file, response);
      return Fail(response, grpc::StatusCode::NOT_FOUND,
                  "no extension " + std::to_string(number) + " of " + name);
    }
    case Request::kAllExtensionNumbersOfType: {
      std::vector<std::int32_t> numbers;
      // A known message type without extensions is a success with no numbers; only an unknown type
      // is NOT_FOUND.
      if (!index.ExtensionNumbers(name, &numbers))
        return Fail(response, grpc::StatusCode::NOT_FOUND, "no message type named " + name);
      auto* found = response->mutable_all_extension_numbers_response();
      found->set_base_type_name(name);
      for (std::int32_t number : numbers) found->add_extension_number(number);
      return;
    }
    // Reached when the request sets no kind at all, or one that these generated messages do not
    // know.
    default:
      return Fail(response, grpc::StatusCode::INVALID_ARGUMENT,
                  "the request asks for nothing this server knows");
  }
}

// The bytes of a buffer as gRPC received them.
bool Flatten(const grpc::ByteBuffer& buffer, std::string* bytes) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return false;
  bytes->clear();
  for (const grpc::Slice& slice : slices)
    bytes->append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return true;
}

// One stream: each request is answered before the next is read, so a
// stream holds one request and one answer at a time however many it sends.
// Requests arrive as bytes and are parsed here: a request that does not
// parse is answered INVALID_ARGUMENT in the stream, which goes on, where
// gRPC's own parse would end the stream and leave the rest unanswered.
template <class Request, class Response>
class Stream final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit Stream(const Catalog* catalog) : catalog_(catalog) { StartRead(&received_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    Response response;
    Request request;
    std::string bytes;
    if (Flatten(received_, &bytes) && request.ParseFromString(bytes)) {
      Answer(*catalog_, request, &response);
    } else {
      Fail(&response, grpc::StatusCode::INVALID_ARGUMENT,
           "the request is not a ServerReflectionRequest");
    }
    received_.Clear();
    grpc::Slice slice(response.SerializeAsString());
    answer_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&answer_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the stream is gone"));
      return;
    }
    StartRead(&received_);
  }

  // gRPC calls this last, after Finish and all other callbacks, so the reactor created with new in
  // ServerReflectionInfo can free itself here.
  void OnDone() override { delete this; }

 private:
  const Catalog* catalog_;
  grpc::ByteBuffer received_;
  grpc::ByteBuffer answer_;
};

template <class Generated, class Request, class Response>
class Service final
    : public Generated::template WithRawCallbackMethod_ServerReflectionInfo<
          typename Generated::Service> {
 public:
  explicit Service(const Catalog* catalog) : catalog_(catalog) {}

  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* ServerReflectionInfo(
      grpc::CallbackServerContext*) override {
    return new Stream<Request, Response>(catalog_);
  }

 private:
  const Catalog* catalog_;
};

namespace v1 = grpc::reflection::v1;
namespace v1alpha = grpc::reflection::v1alpha;

}  // namespace

ReflectionServices::ReflectionServices(DescriptorIndex index, std::vector<std::string> served)
    : catalog_{std::move(index), std::move(served)} {
  catalog_.services.push_back(kV1Name);
  catalog_.services.push_back(kV1AlphaName);
  // std::unique drops only neighbouring duplicates, so the sort must come first. It matters when
  // `served` already names a reflection service, which would otherwise be listed twice.
  std::sort(catalog_.services.begin(), catalog_.services.end());
  catalog_.services.erase(std::unique(catalog_.services.begin(), catalog_.services.end()),
                          catalog_.services.end());
  // Both services keep the address of catalog_, which holds because this class can be neither
  // copied nor moved. catalog_ is also declared before them and is therefore destroyed after them.
  v1_ = std::make_unique<
      Service<v1::ServerReflection, v1::ServerReflectionRequest, v1::ServerReflectionResponse>>(
      &catalog_);
  v1alpha_ = std::make_unique<Service<v1alpha::ServerReflection, v1alpha::ServerReflectionRequest,
                                      v1alpha::ServerReflectionResponse>>(&catalog_);
}

ReflectionServices::~ReflectionServices() = default;

// The builder receives plain pointers; ownership stays with this object.
void ReflectionServices::RegisterWith(grpc::ServerBuilder* builder) {
  builder->RegisterService(v1_.get());
  builder->RegisterService(v1alpha_.get());
}

std::unique_ptr<ReflectionServices> MakeToolReflection(std::vector<std::string> served,
                                                       std::string* error) {
  DescriptorIndex index;
  // The second set is added only if the first one succeeded, so *error describes the first
  // failure. Both go into one index, so a file name present in both would be refused as a
  // duplicate.
  if (!index.Add(SchemaDescriptorSet(), error) || !index.Add(ReflectionDescriptorSet(), error))
    return nullptr;
  return std::make_unique<ReflectionServices>(std::move(index), std::move(served));
}

}  // namespace tessadon::reflection
