// One row per method of both services, from their method tables: the
// method's name and a call of it through the blocking form with the sample
// request of its type.
#ifndef TESSADON_TESTS_RPC_METHOD_CASES_H_
#define TESSADON_TESTS_RPC_METHOD_CASES_H_

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "gens/devmgt.grpc.pb.h"

namespace tessadon_test {

struct Stubs {
  explicit Stubs(const std::shared_ptr<grpc::Channel>& channel);
  std::unique_ptr<::com::quorvel::tessadon::hisi::DeviceManagment::Stub>
      management;
  std::unique_ptr<::com::quorvel::tessadon::hisi::DeviceCommunication::Stub>
      communication;
};

struct CallResult {
  grpc::Status status;
  std::string response;  // serialised, possibly partial
};

struct MethodCase {
  std::string name;
  std::string request;   // the sample request's bytes
  std::string response;  // the sample response's bytes
  std::function<CallResult(Stubs&)> call;
  friend void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }
};

const std::vector<MethodCase>& AllMethodCases();

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_RPC_METHOD_CASES_H_
