/*
 * Implements both services with handlers that do no device work. Each handler passes its own name,
 * the request and the response to AnswerWithSample on its service's log, and returns the status
 * that comes back. Tests then read the log to learn which handlers ran and with what bytes. The
 * log is the state that handlers share, and a mutex guards it because the server may run several
 * at once.
 */
#include "sample_services.h"

namespace tessadon_test {

// Stores the request as bytes, so the entry does not depend on the message after the handler
// returns. The partial serialiser lets an incomplete request be recorded as well.
void HandlerLog::Add(const char* handler,
                     const google::protobuf::MessageLite& request) {
  // Overlapping calls run on different server threads, and unguarded pushes to one vector would be
  // a data race.
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({handler, request.SerializePartialAsString()});
}

// Returns a copy, so a test can walk the list while handlers go on adding. Entries stand in the
// order in which handlers took the lock, which need not be the order in which overlapping calls
// were sent.
std::vector<HandledCall> HandlerLog::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is finished before the lock is released.
  return calls_;
}

// The logged name must equal the method's name in AllMethodCases, since the test compares the two
// exactly. This holds for each handler below.
grpc::Status SampleManagementService::resetPrefs(grpc::ServerContext*,
                                                 const hisi::EmptyMessage* q,
                                                 hisi::StatusResponse* r) {
  return log_.AnswerWithSample("resetPrefs", *q, r);
}

// The username and password are not checked here, so the answer does not depend on them.
grpc::Status SampleManagementService::login(grpc::ServerContext*,
                                            const hisi::UserMessage* q,
                                            hisi::StatusResponse* r) {
  return log_.AnswerWithSample("login", *q, r);
}

// The concurrency test calls this handler from 32 threads and expects 128 entries in the log.
grpc::Status SampleManagementService::get_device_info(
    grpc::ServerContext*, const hisi::EmptyMessage* q,
    hisi::DeviceInfoResponse* r) {
  return log_.AnswerWithSample("get_device_info", *q, r);
}

// The settings are recorded but not applied, so a later get_device_network does not return them.
grpc::Status SampleManagementService::set_device_network(
    grpc::ServerContext*, const hisi::NetworkMessage* q,
    hisi::StatusResponse* r) {
  return log_.AnswerWithSample("set_device_network", *q, r);
}

// Answers with the message type that set_device_network accepts, without using what that handler
// received.
grpc::Status SampleManagementService::get_device_network(
    grpc::ServerContext*, const hisi::EmptyMessage* q,
    hisi::NetworkMessage* r) {
  return log_.AnswerWithSample("get_device_network", *q, r);
}

// As with the network settings, the box is logged and has no effect on get_anchor_box.
grpc::Status SampleManagementService::set_anchor_box(
    grpc::ServerContext*, const hisi::AnchorBoxMessage* q,
    hisi::StatusResponse* r) {
  return log_.AnswerWithSample("set_anchor_box", *q, r);
}

grpc::Status SampleManagementService::get_anchor_box(
    grpc::ServerContext*, const hisi::EmptyMessage* q,
    hisi::AnchorBoxMessage* r) {
  return log_.AnswerWithSample("get_anchor_box", *q, r);
}

// The spelling of the name is part of the call's path and of the test row, so changing it here
// alone would break the match.
grpc::Status SampleManagementService::set_managment_server(
    grpc::ServerContext*, const hisi::ManagementServerRequest* q,
    hisi::StatusResponse* r) {
  return log_.AnswerWithSample("set_managment_server", *q, r);
}

// Nothing restarts, so the server goes on answering after this call.
grpc::Status SampleManagementService::reboot_device(grpc::ServerContext*,
                                                    const hisi::EmptyMessage* q,
                                                    hisi::StatusResponse* r) {
  return log_.AnswerWithSample("reboot_device", *q, r);
}

// Takes the same request type as set_managment_server, so the logged name is what tells their
// entries apart.
grpc::Status SampleManagementService::dis_connect(
    grpc::ServerContext*, const hisi::ManagementServerRequest* q,
    hisi::StatusResponse* r) {
  return log_.AnswerWithSample("dis_connect", *q, r);
}

// The reply has a type of its own, so the sample must suit the response argument and not a fixed
// StatusResponse.
grpc::Status SampleManagementService::upgrade(grpc::ServerContext*,
                                              const hisi::UpgradeRequest* q,
                                              hisi::UpgradeResponse* r) {
  return log_.AnswerWithSample("upgrade", *q, r);
}

// RawData is the reply here, while in write_iic_user_data it is the request.
grpc::Status SampleManagementService::read_iic_user_data(
    grpc::ServerContext*, const hisi::EmptyMessage* q, hisi::RawData* r) {
  return log_.AnswerWithSample("read_iic_user_data", *q, r);
}

grpc::Status SampleManagementService::write_iic_user_data(
    grpc::ServerContext*, const hisi::RawData* q, hisi::StatusResponse* r) {
  return log_.AnswerWithSample("write_iic_user_data", *q, r);
}

// Shares its request type with write_iic_user_data, so the two log the same sample bytes under
// different names.
grpc::Status SampleManagementService::put_3des_key(grpc::ServerContext*,
                                                   const hisi::RawData* q,
                                                   hisi::StatusResponse* r) {
  return log_.AnswerWithSample("put_3des_key", *q, r);
}

// Request and response have one type, so the test row expects the same sample bytes in both
// directions.
grpc::Status SampleManagementService::get_device_attr(
    grpc::ServerContext*, const hisi::DeviceAttrs* q, hisi::DeviceAttrs* r) {
  return log_.AnswerWithSample("get_device_attr", *q, r);
}

grpc::Status SampleManagementService::set_device_attr(
    grpc::ServerContext*, const hisi::DeviceAttrs* q, hisi::StatusResponse* r) {
  return log_.AnswerWithSample("set_device_attr", *q, r);
}

grpc::Status SampleManagementService::set_osd_logo(grpc::ServerContext*,
                                                   const hisi::OSDMessage* q,
                                                   hisi::StatusResponse* r) {
  return log_.AnswerWithSample("set_osd_logo", *q, r);
}

grpc::Status SampleManagementService::set_app_pref(grpc::ServerContext*,
                                                   const hisi::AppPref* q,
                                                   hisi::StatusResponse* r) {
  return log_.AnswerWithSample("set_app_pref", *q, r);
}

// Like get_device_attr, it uses one type both ways; a value sent earlier to set_app_pref plays no
// part.
grpc::Status SampleManagementService::get_app_pref(grpc::ServerContext*,
                                                   const hisi::AppPref* q,
                                                   hisi::AppPref* r) {
  return log_.AnswerWithSample("get_app_pref", *q, r);
}

// Answers with RawData, whereas write_gpio takes the same request and answers with a status.
grpc::Status SampleManagementService::write_serial_port(grpc::ServerContext*,
                                                        const hisi::RawData* q,
                                                        hisi::RawData* r) {
  return log_.AnswerWithSample("write_serial_port", *q, r);
}

grpc::Status SampleManagementService::write_gpio(grpc::ServerContext*,
                                                 const hisi::RawData* q,
                                                 hisi::StatusResponse* r) {
  return log_.AnswerWithSample("write_gpio", *q, r);
}

grpc::Status SampleManagementService::alarm_out(grpc::ServerContext*,
                                                const hisi::AlarmMessage* q,
                                                hisi::StatusResponse* r) {
  return log_.AnswerWithSample("alarm_out", *q, r);
}

// No picture is taken or returned; the reply is a plain status.
grpc::Status SampleManagementService::take_snapshot(grpc::ServerContext*,
                                                    const hisi::EmptyMessage* q,
                                                    hisi::StatusResponse* r) {
  return log_.AnswerWithSample("take_snapshot", *q, r);
}

// The time in the request is logged and no clock is changed.
grpc::Status SampleManagementService::set_rtc_time(grpc::ServerContext*,
                                                   const hisi::TimeRequest* q,
                                                   hisi::StatusResponse* r) {
  return log_.AnswerWithSample("set_rtc_time", *q, r);
}

grpc::Status SampleManagementService::switch_wdr(
    grpc::ServerContext*, const hisi::WdrSwitchMessage* q,
    hisi::StatusResponse* r) {
  return log_.AnswerWithSample("switch_wdr", *q, r);
}

grpc::Status SampleManagementService::rotate_video(
    grpc::ServerContext*, const hisi::RotationMessage* q,
    hisi::StatusResponse* r) {
  return log_.AnswerWithSample("rotate_video", *q, r);
}

// Belongs to the other service, whose log is separate, so a test must read both logs to see every
// handled call.
grpc::Status SampleCommunicationService::post_plate_info(
    grpc::ServerContext*, const hisi::PlateInfoRequest* q,
    hisi::StatusResponse* r) {
  return log_.AnswerWithSample("post_plate_info", *q, r);
}

}  // namespace tessadon_test
