/*
 * Maps method names to generated gRPC stub calls, so that a caller holding only a name and encoded
 * bytes can make a typed call. The constructor opens two stubs on one channel and fills a table of
 * type-erased callables. Call looks a name up there and runs the entry, which parses the bytes,
 * calls the stub and serializes the reply. The table is filled only in the constructor.
 */
#include "cli/method_invoker.h"

#include <functional>
#include <map>

#include "gens/devmgt.grpc.pb.h"

namespace tessadon::cli {

namespace hisi = com::quorvel::tessadon::hisi;

namespace {

// Request and Reply are deduced from the member pointer, which is how one template serves methods
// with different message types.
template <class Stub, class Request, class Reply>
grpc::Status Invoke(Stub* stub,
                    grpc::Status (Stub::*call)(grpc::ClientContext*, const Request&, Reply*),
                    grpc::ClientContext* context, std::string_view request_bytes,
                    std::string* reply_bytes) {
  Request request;
  if (!request.ParseFromArray(request_bytes.data(), static_cast<int>(request_bytes.size()))) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "the request is not a complete " + request.GetTypeName());
  }
  Reply reply;
  grpc::Status status = (stub->*call)(context, request, &reply);
  // A failed call leaves *reply_bytes as the caller passed it.
  if (status.ok()) reply.SerializeToString(reply_bytes);
  return status;
}

using RawCall = std::function<grpc::Status(grpc::ClientContext*, std::string_view, std::string*)>;

}  // namespace

// The callables in `calls` hold raw pointers to the two stubs, so the stubs must live as long as
// the table is used and must not be replaced.
struct MethodInvoker::Stubs {
  std::unique_ptr<hisi::DeviceManagment::Stub> management;
  std::unique_ptr<hisi::DeviceCommunication::Stub> communication;
  // std::less<> lets find() take a string_view without building a std::string first.
  std::map<std::string, RawCall, std::less<>> calls;

  template <class Stub, class Request, class Reply>
  void Add(const char* name, Stub* stub,
           grpc::Status (Stub::*call)(grpc::ClientContext*, const Request&, Reply*)) {
    // emplace keeps the first entry if a name is added twice.
    calls.emplace(name, [stub, call](grpc::ClientContext* context, std::string_view in,
                                     std::string* out) {
      return Invoke(stub, call, context, in, out);
    });
  }
};

MethodInvoker::MethodInvoker(std::shared_ptr<grpc::ChannelInterface> channel)
    : stubs_(std::make_unique<Stubs>()) {
  stubs_->management = hisi::DeviceManagment::NewStub(channel);
  stubs_->communication = hisi::DeviceCommunication::NewStub(channel);
  using M = hisi::DeviceManagment::Stub;
  M* m = stubs_->management.get();
  Stubs& s = *stubs_;
  // The strings are what callers pass to Call, matched exactly and with case. A method without a
  // line here ends in UNIMPLEMENTED, even if the stub has it.
  s.Add("resetPrefs", m, &M::resetPrefs);
  s.Add("login", m, &M::login);
  s.Add("get_device_info", m, &M::get_device_info);
  s.Add("set_device_network", m, &M::set_device_network);
  s.Add("get_device_network", m, &M::get_device_network);
  s.Add("set_anchor_box", m, &M::set_anchor_box);
  s.Add("get_anchor_box", m, &M::get_anchor_box);
  s.Add("set_managment_server", m, &M::set_managment_server);
  s.Add("reboot_device", m, &M::reboot_device);
  s.Add("dis_connect", m, &M::dis_connect);
  s.Add("upgrade", m, &M::upgrade);
  s.Add("read_iic_user_data", m, &M::read_iic_user_data);
  s.Add("write_iic_user_data", m, &M::write_iic_user_data);
  s.Add("put_3des_key", m, &M::put_3des_key);
  s.Add("get_device_attr", m, &M::get_device_attr);
  s.Add("set_device_attr", m, &M::set_device_attr);
  s.Add("set_osd_logo", m, &M::set_osd_logo);
  s.Add("set_app_pref", m, &M::set_app_pref);
  s.Add("get_app_pref", m, &M::get_app_pref);
  s.Add("write_serial_port", m, &M::write_serial_port);
  s.Add("write_gpio", m, &M::write_gpio);
  s.Add("alarm_out", m, &M::alarm_out);
  s.Add("take_snapshot", m, &M::take_snapshot);
  s.Add("set_rtc_time", m, &M::set_rtc_time);
  s.Add("switch_wdr", m, &M::switch_wdr);
  s.Add("rotate_video", m, &M::rotate_video);
  using C = hisi::DeviceCommunication::Stub;
  s.Add("post_plate_info", stubs_->communication.get(), &C::post_plate_info);
}

// Defined here because unique_ptr needs the complete Stubs type to delete it, and the header only
// declares it.
MethodInvoker::~MethodInvoker() = default;

grpc::Status MethodInvoker::Call(std::string_view method, grpc::ClientContext* context,
                                 std::string_view request, std::string* reply) {
  auto found = stubs_->calls.find(method);
  if (found == stubs_->calls.end()) {
    // Answered locally, without using `context` or the channel.
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "unknown method '" + std::string(method) + "'");
  }
  return found->second(context, request, reply);
}

}  // namespace tessadon::cli
