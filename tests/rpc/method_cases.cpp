/*
 * Builds the table that drives the tests of every method. Each row holds the sample bytes of both
 * messages and a closure that picks the right stub, makes the blocking call and returns the status
 * with the serialised response. Tests create the stubs from a channel and pass them to the row.
 */
#include "method_cases.h"

#include "loopback_server.h"
#include "samples.h"

namespace tessadon_test {
namespace {

using hisi::DeviceCommunication;
using hisi::DeviceManagment;

// The pointer argument is never read. Its type alone selects the overload, so Case can pass a null
// pointer.
DeviceManagment::Stub& StubFor(Stubs& stubs, DeviceManagment::Stub*) {
  return *stubs.management;
}
DeviceCommunication::Stub& StubFor(Stubs& stubs, DeviceCommunication::Stub*) {
  return *stubs.communication;
}

// The stub and message types are deduced from the member pointer, so a row cannot pair a method
// with the wrong messages. The name is plain text and must match what the handler logs.
template <class Stub, class Request, class Response>
MethodCase Case(const char* name,
                grpc::Status (Stub::*blocking)(grpc::ClientContext*,
                                               const Request&, Response*)) {
  return {name, SampleBytes<Request>(), SampleBytes<Response>(),
          [blocking](Stubs& stubs) {
            CallContext context;
            Response response;
            Stub& stub = StubFor(stubs, static_cast<Stub*>(nullptr));
            grpc::Status status =
                (stub.*blocking)(&context, Sample<Request>(), &response);
            // A failed call can leave required fields unset, which the partial serialiser accepts.
            return CallResult{status, response.SerializePartialAsString()};
          }};
}

}  // namespace

Stubs::Stubs(const std::shared_ptr<grpc::Channel>& channel)
    : management(DeviceManagment::NewStub(channel)),
      communication(DeviceCommunication::NewStub(channel)) {}

const std::vector<MethodCase>& AllMethodCases() {
  using S = DeviceManagment::Stub;
  // Built on the first call and then shared, so the returned reference stays valid for later
  // callers. A method without a row here is not covered by the tests that use the table.
  static const std::vector<MethodCase> cases = {
      Case("resetPrefs", &S::resetPrefs),
      Case("login", &S::login),
      Case("get_device_info", &S::get_device_info),
      Case("set_device_network", &S::set_device_network),
      Case("get_device_network", &S::get_device_network),
      Case("set_anchor_box", &S::set_anchor_box),
      Case("get_anchor_box", &S::get_anchor_box),
      Case("set_managment_server", &S::set_managment_server),
      Case("reboot_device", &S::reboot_device),
      Case("dis_connect", &S::dis_connect),
      Case("upgrade", &S::upgrade),
      Case("read_iic_user_data", &S::read_iic_user_data),
      Case("write_iic_user_data", &S::write_iic_user_data),
      Case("put_3des_key", &S::put_3des_key),
      Case("get_device_attr", &S::get_device_attr),
      Case("set_device_attr", &S::set_device_attr),
      Case("set_osd_logo", &S::set_osd_logo),
      Case("set_app_pref", &S::set_app_pref),
      Case("get_app_pref", &S::get_app_pref),
      Case("write_serial_port", &S::write_serial_port),
      Case("write_gpio", &S::write_gpio),
      Case("alarm_out", &S::alarm_out),
      Case("take_snapshot", &S::take_snapshot),
      Case("set_rtc_time", &S::set_rtc_time),
      Case("switch_wdr", &S::switch_wdr),
      Case("rotate_video", &S::rotate_video),
      Case("post_plate_info", &DeviceCommunication::Stub::post_plate_info),
  };
  return cases;
}

}  // namespace tessadon_test
