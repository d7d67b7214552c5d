/*
 * Turns the two services' method tables into a list of runnable cases. A row's blocking stub call
 * is wrapped in a closure and stored with the sample bytes of its request and response types.
 * Running the closure picks the stub of the matching service out of the given Stubs, makes the
 * call under the suite's deadline and returns the status with the response bytes.
 */
#include "method_cases.h"

#include <utility>

#include "gens/devmgt.methods.h"
#include "loopback_server.h"
#include "samples.h"

namespace tessadon_test {
namespace {

using hisi::DeviceCommunication;
using hisi::DeviceManagment;

// The unnamed pointer is a type tag that selects the overload and is not read, so a null one will
// do.
DeviceManagment::Stub& StubFor(Stubs& stubs, DeviceManagment::Stub*) {
  return *stubs.management;
}
DeviceCommunication::Stub& StubFor(Stubs& stubs, DeviceCommunication::Stub*) {
  return *stubs.communication;
}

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
            // A failed call can leave required fields unset, hence the partial form.
            return CallResult{status, response.SerializePartialAsString()};
          }};
}

// One case per row of a service's method table, in index order.
template <class Table, std::size_t... I>
void AddCases(std::vector<MethodCase>* cases, std::index_sequence<I...>) {
  (cases->push_back(Case(Table::template At<I>::kName, Table::template At<I>::kStubCall)), ...);
}

}  // namespace

Stubs::Stubs(const std::shared_ptr<grpc::Channel>& channel)
    : management(DeviceManagment::NewStub(channel)),
      communication(DeviceCommunication::NewStub(channel)) {}

const std::vector<MethodCase>& AllMethodCases() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const std::vector<MethodCase> cases = [] {
    std::vector<MethodCase> all;
    AddCases<hisi::DeviceManagmentMethods>(
        &all, std::make_index_sequence<hisi::DeviceManagmentMethods::kCount>());
    AddCases<hisi::DeviceCommunicationMethods>(
        &all, std::make_index_sequence<hisi::DeviceCommunicationMethods::kCount>());
    return all;
  }();
  return cases;
}

}  // namespace tessadon_test
