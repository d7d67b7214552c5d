// Service implementations that answer every method with its sample response
// and log which handler ran with which request.
#ifndef TESSADON_TESTS_RPC_SAMPLE_SERVICES_H_
#define TESSADON_TESTS_RPC_SAMPLE_SERVICES_H_

#include <grpcpp/grpcpp.h>

#include <mutex>
#include <string>
#include <vector>

#include "gens/devmgt.grpc.pb.h"
#include "gens/devmgt.methods.h"
#include "samples.h"

namespace tessadon_test {

// One entry of a handler log. The request is held as a string and not as a typed message, so a
// single list can hold calls of methods whose request types differ.
struct HandledCall {
  std::string handler;
  std::string request;
  // Equal only when both the name and the request match: the same handler called with another
  // request is a different call. Having this operator also lets whole vectors of calls be compared
  // element by element, order included.
  bool operator==(const HandledCall& other) const {
    return handler == other.handler && request == other.request;
  }
};

class HandlerLog {
 public:
  // The whole body of a sample handler. The type of the response picks the Fill overload at
  // compile time, so a response type without an overload fails to build instead of returning an
  // empty message.
  template <class Request, class Response>
  grpc::Status AnswerWithSample(const char* handler, const Request& request,
                                Response* response) {
    // Logged before the reply is handed back, so a client that has received its answer can already
    // find the call in the log.
    Add(handler, request);
    Fill(response);
    return grpc::Status::OK;
  }
  // Takes the common base of the generated messages, so this function need not be a template
  // although its caller is one.
  void Add(const char* handler, const google::protobuf::MessageLite& request);
  // Returns the list by value, so a caller can go through its copy while handlers are still adding
  // calls.
  std::vector<HandledCall> calls() const;

 private:
  // Mutable so that the const calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<HandledCall> calls_;
};

// One override per row of the method table: each answers with its sample
// response and logs its own name, so a path served by another method's
// handler shows in the log.
#define TESSADON_TEST_SAMPLE_HANDLER(index, name, Request, Response)                \
  grpc::Status name(grpc::ServerContext*, const Request* q, Response* r) override { \
    return log_.AnswerWithSample(#name, *q, r);                                     \
  }

class SampleManagementService : public hisi::DeviceManagment::Service {
 public:
  HandlerLog& log() { return log_; }

  DEVMGT_DEVICEMANAGMENT_METHODS(TESSADON_TEST_SAMPLE_HANDLER)

 private:
  HandlerLog log_;
};

class SampleCommunicationService : public hisi::DeviceCommunication::Service {
 public:
  HandlerLog& log() { return log_; }

  DEVMGT_DEVICECOMMUNICATION_METHODS(TESSADON_TEST_SAMPLE_HANDLER)

 private:
  HandlerLog log_;
};

#undef TESSADON_TEST_SAMPLE_HANDLER

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_RPC_SAMPLE_SERVICES_H_
