// Service implementations that answer every method with its sample response
// and log which handler ran with which request.
#ifndef TESSADON_TESTS_RPC_SAMPLE_SERVICES_H_
#define TESSADON_TESTS_RPC_SAMPLE_SERVICES_H_

#include <grpcpp/grpcpp.h>

#include <mutex>
#include <string>
#include <vector>

#include "gens/devmgt.grpc.pb.h"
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

// Shared between the server and the test. A synchronous gRPC service runs its handlers on the
// server's threads, while the test reads the list from its own, so the list is paired with a
// mutex.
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

// Not final on purpose of use: tests derive from it and replace single handlers, while the rest
// keep answering with samples. A replacement that does not call the log itself leaves no entry.
class SampleManagementService : public hisi::DeviceManagment::Service {
 public:
  // Gives access to the log inside the service, so the reference is valid no longer than the
  // service object.
  HandlerLog& log() { return log_; }

  // The capital letter is part of the method's wire name, which is matched exactly: a call to
  // "resetprefs" is answered with UNIMPLEMENTED.
  grpc::Status resetPrefs(grpc::ServerContext*, const hisi::EmptyMessage* q,
                          hisi::StatusResponse* r) override;
  grpc::Status login(grpc::ServerContext*, const hisi::UserMessage* q,
                     hisi::StatusResponse* r) override;
  grpc::Status get_device_info(grpc::ServerContext*,
                               const hisi::EmptyMessage* q,
                               hisi::DeviceInfoResponse* r) override;
  grpc::Status set_device_network(grpc::ServerContext*,
                                  const hisi::NetworkMessage* q,
                                  hisi::StatusResponse* r) override;
  grpc::Status get_device_network(grpc::ServerContext*,
                                  const hisi::EmptyMessage* q,
                                  hisi::NetworkMessage* r) override;
  grpc::Status set_anchor_box(grpc::ServerContext*,
                              const hisi::AnchorBoxMessage* q,
                              hisi::StatusResponse* r) override;
  grpc::Status get_anchor_box(grpc::ServerContext*, const hisi::EmptyMessage* q,
                              hisi::AnchorBoxMessage* r) override;
  // Shares its request type with dis_connect, so for equal requests the handler name is what tells
  // the two apart in the log. The spelling is part of the wire path.
  grpc::Status set_managment_server(grpc::ServerContext*,
                                    const hisi::ManagementServerRequest* q,
                                    hisi::StatusResponse* r) override;
  grpc::Status reboot_device(grpc::ServerContext*, const hisi::EmptyMessage* q,
                             hisi::StatusResponse* r) override;
  grpc::Status dis_connect(grpc::ServerContext*,
                           const hisi::ManagementServerRequest* q,
                           hisi::StatusResponse* r) override;
  grpc::Status upgrade(grpc::ServerContext*, const hisi::UpgradeRequest* q,
                       hisi::UpgradeResponse* r) override;
  grpc::Status read_iic_user_data(grpc::ServerContext*,
                                  const hisi::EmptyMessage* q,
                                  hisi::RawData* r) override;
  grpc::Status write_iic_user_data(grpc::ServerContext*, const hisi::RawData* q,
                                   hisi::StatusResponse* r) override;
  grpc::Status put_3des_key(grpc::ServerContext*, const hisi::RawData* q,
                            hisi::StatusResponse* r) override;
  // Request and reply have the same type. When a test sends the sample, both directions carry
  // equal bytes, so look in the log to see that the request arrived. The same holds for
  // get_app_pref and write_serial_port.
  grpc::Status get_device_attr(grpc::ServerContext*, const hisi::DeviceAttrs* q,
                               hisi::DeviceAttrs* r) override;
  grpc::Status set_device_attr(grpc::ServerContext*, const hisi::DeviceAttrs* q,
                               hisi::StatusResponse* r) override;
  grpc::Status set_osd_logo(grpc::ServerContext*, const hisi::OSDMessage* q,
                            hisi::StatusResponse* r) override;
  grpc::Status set_app_pref(grpc::ServerContext*, const hisi::AppPref* q,
                            hisi::StatusResponse* r) override;
  grpc::Status get_app_pref(grpc::ServerContext*, const hisi::AppPref* q,
                            hisi::AppPref* r) override;
  grpc::Status write_serial_port(grpc::ServerContext*, const hisi::RawData* q,
                                 hisi::RawData* r) override;
  grpc::Status write_gpio(grpc::ServerContext*, const hisi::RawData* q,
                          hisi::StatusResponse* r) override;
  grpc::Status alarm_out(grpc::ServerContext*, const hisi::AlarmMessage* q,
                         hisi::StatusResponse* r) override;
  grpc::Status take_snapshot(grpc::ServerContext*, const hisi::EmptyMessage* q,
                             hisi::StatusResponse* r) override;
  grpc::Status set_rtc_time(grpc::ServerContext*, const hisi::TimeRequest* q,
                            hisi::StatusResponse* r) override;
  grpc::Status switch_wdr(grpc::ServerContext*, const hisi::WdrSwitchMessage* q,
                          hisi::StatusResponse* r) override;
  grpc::Status rotate_video(grpc::ServerContext*,
                            const hisi::RotationMessage* q,
                            hisi::StatusResponse* r) override;

 private:
  // One log for each service object, so a test can ask which service was reached. The order of
  // calls across two services is not kept.
  HandlerLog log_;
};

class SampleCommunicationService : public hisi::DeviceCommunication::Service {
 public:
  HandlerLog& log() { return log_; }

  grpc::Status post_plate_info(grpc::ServerContext*,
                               const hisi::PlateInfoRequest* q,
                               hisi::StatusResponse* r) override;

 private:
  // Separate from the management log, so a plate report never shows up among the management calls.
  HandlerLog log_;
};

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_RPC_SAMPLE_SERVICES_H_
