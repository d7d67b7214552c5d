// Every call of the device goes through here: the method's policy row is
// applied around its handler, and bytes are parsed as gRPC's unary handler
// would parse them.
#include <array>
#include <climits>
#include <type_traits>
#include <utility>

#include "common/crypto/secret_input.h"
#include "sim/device/call_note.h"
#include "sim/device/device.h"
#include "sim/device/method_policy.h"

namespace tessadon::sim {

// Binds method I to the handler of the same name; the handler's message
// types must be the method's, or this does not compile.
#define TESSADON_SIM_BIND(index, name, Request, Response)                              \
  template <>                                                                         \
  struct Device::HandlerOf<index> {                                                   \
    static constexpr grpc::Status (Device::*kHandler)(const Caller&, const Request&,  \
                                                      Response*) = &Device::name;     \
  };
DEVMGT_DEVICEMANAGMENT_METHODS(TESSADON_SIM_BIND)
#undef TESSADON_SIM_BIND

namespace {

template <typename Response>
constexpr bool kHasStatus = std::is_same_v<Response, pb::StatusResponse> ||
                            std::is_same_v<Response, pb::DeviceInfoResponse>;

// Wipes what a request carries of a password or key, once its call is done.
void WipeSecrets(const pb::UserMessage& request) {
  tools::WipeSecret(const_cast<pb::UserMessage&>(request).mutable_password());
}
void WipeSecrets(const pb::RawData& request) {
  tools::WipeSecret(const_cast<pb::RawData&>(request).mutable_data());
}
template <typename Request>
void WipeSecrets(const Request&) {}

}  // namespace

template <std::size_t I>
grpc::Status Device::Handle(const Caller& caller,
                            const typename Methods::At<I>::Request& request,
                            typename Methods::At<I>::Response* response) {
  using Response = typename Methods::At<I>::Response;
  constexpr std::size_t row = PolicyRow(Methods::At<I>::kName);
  static_assert(row < kPolicyRows);
  constexpr MethodPolicy policy = kMethodPolicies[row];
  static_assert(policy.refusal != Refusal::kFailureStatus || kHasStatus<Response>,
                "a refusal by status needs a response with a status field");
  grpc::Status status;
  if (policy.access == Access::kLoggedIn && !sessions_.Holds(caller)) {
    status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "login required");
  } else {
    status = (this->*HandlerOf<I>::kHandler)(caller, request, response);
  }
  if constexpr (kHasStatus<Response>) {
    if (policy.refusal == Refusal::kFailureStatus &&
        status.error_code() == grpc::StatusCode::INVALID_ARGUMENT) {
      response->Clear();
      response->set_status(pb::FAILURE);
      CallNote() = status.error_message();
      status = grpc::Status::OK;
    }
  }
  if constexpr (policy.secret_request) WipeSecrets(request);
  return status;
}

namespace {

using Entry = grpc::Status (*)(Device*, const Caller&, std::string_view, std::string*);

template <std::size_t I>
grpc::Status Invoke(Device* device, const Caller& caller, std::string_view bytes,
                    std::string* out) {
  typename Methods::At<I>::Request request;
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !request.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return grpc::Status(grpc::StatusCode::INTERNAL, "Did not read entire message");
  if (!request.IsInitialized())
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "(cannot determine missing fields for lite message)");
  typename Methods::At<I>::Response response;
  grpc::Status status = device->Handle<I>(caller, request, &response);
  if (status.ok() && !response.SerializeToString(out))
    return grpc::Status(grpc::StatusCode::INTERNAL, "the response is incomplete");
  return status;
}

template <std::size_t... I>
constexpr std::array<Entry, sizeof...(I)> MakeEntries(std::index_sequence<I...>) {
  return {&Invoke<I>...};
}

constexpr auto kEntries = MakeEntries(std::make_index_sequence<Methods::kCount>());

}  // namespace

#define TESSADON_SIM_INSTANTIATE(index, name, Request, Response)                      \
  template grpc::Status Device::Handle<index>(const Caller&, const Request&, Response*);
DEVMGT_DEVICEMANAGMENT_METHODS(TESSADON_SIM_INSTANTIATE)
#undef TESSADON_SIM_INSTANTIATE

const char* MethodName(int method_index) {
  return method_index >= 0 && method_index < kMethodCount ? Methods::kNames[method_index]
                                                          : nullptr;
}

int MethodIndex(std::string_view name) {
  std::size_t index = Methods::IndexOf(name);
  return index < Methods::kCount ? static_cast<int>(index) : -1;
}

grpc::Status Device::Dispatch(int method_index, const Caller& caller,
                              std::string_view request_bytes, std::string* response_bytes) {
  if (method_index < 0 || method_index >= kMethodCount)
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  // What gRPC's handler does with an exception, so both paths answer alike.
  try {
    return kEntries[static_cast<std::size_t>(method_index)](this, caller, request_bytes,
                                                            response_bytes);
  } catch (const std::exception&) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
  }
}

}  // namespace tessadon::sim
