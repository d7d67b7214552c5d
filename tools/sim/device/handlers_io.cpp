// The device's inputs and outputs: I2C user memory, the Triple DES key, the
// serial port, the GPIO and alarm outputs.
#include "sim/device/call_note.h"
#include "sim/device/device.h"
#include "sim/device/handler_support.h"

namespace tessadon::sim {

grpc::Status Device::read_iic_user_data(const Caller&, const pb::EmptyMessage&,
                                        pb::RawData* response) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string memory, error;
  if (!store_->ReadIic(&memory, &error)) return StorageError(error);
  memory.resize(options_.iic_bytes, '\0');
  response->set_data(std::move(memory));
  return grpc::Status::OK;
}

grpc::Status Device::write_iic_user_data(const Caller&, const pb::RawData& request,
                                         pb::StatusResponse* response) {
  if (request.data().size() > options_.iic_bytes)
    return Refused(std::to_string(request.data().size()) + " bytes do not fit the I2C memory of " +
                   std::to_string(options_.iic_bytes));
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Written from address 0; the rest of the memory keeps its bytes, so a
  // memory that cannot be read is not written over.
  std::string memory, error;
  if (!store_->ReadIic(&memory, &error)) return StorageError(error);
  memory.resize(options_.iic_bytes, '\0');
  memory.replace(0, request.data().size(), request.data());
  if (!store_->WriteIic(memory, &error)) return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::put_3des_key(const Caller&, const pb::RawData& request,
                                  pb::StatusResponse* response) {
  std::size_t size = request.data().size();
  if (size != 16 && size != 24)
    return Refused("a Triple DES key has 16 or 24 bytes, not " + std::to_string(size));
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!store_->WriteKey(request.data(), &error)) return StorageError(error);
  CallNote() = "installed a Triple DES key of " + std::to_string(size) + " bytes";
  return Succeed(response);
}

grpc::Status Device::write_serial_port(const Caller&, const pb::RawData& request,
                                       pb::RawData* response) {
  if (request.data().size() > options_.serial_max_bytes)
    return Refused("the serial port takes at most " + std::to_string(options_.serial_max_bytes) +
                   " bytes a call, not " + std::to_string(request.data().size()));
  response->set_data(options_.serial_loopback ? request.data() : std::string());
  return grpc::Status::OK;
}

grpc::Status Device::write_gpio(const Caller&, const pb::RawData& request,
                                pb::StatusResponse* response) {
  // Pairs of bytes: output number, then level 0 or 1.
  const std::string& data = request.data();
  if (data.empty() || data.size() % 2 != 0)
    return Refused("GPIO data is pairs of bytes (output, level), not " +
                   std::to_string(data.size()) + " bytes");
  for (std::size_t i = 0; i < data.size(); i += 2) {
    int output = static_cast<unsigned char>(data[i]);
    int level = static_cast<unsigned char>(data[i + 1]);
    if (output >= options_.gpio_outputs)
      return Refused("GPIO output " + std::to_string(output) + " is outside 0 to " +
                     std::to_string(options_.gpio_outputs - 1));
    if (level > 1) return Refused("GPIO level " + std::to_string(level) + " is not 0 or 1");
  }
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!UpdateSettings(
          [&](Settings* s) {
            for (std::size_t i = 0; i < data.size(); i += 2)
              s->gpio[static_cast<unsigned char>(data[i])] = static_cast<unsigned char>(data[i + 1]);
          },
          &error))
    return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::alarm_out(const Caller&, const pb::AlarmMessage& request,
                               pb::StatusResponse* response) {
  if (request.alarmnum() < 0 || request.alarmnum() >= options_.alarm_outputs)
    return Refused("alarm output " + std::to_string(request.alarmnum()) + " is outside 0 to " +
                   std::to_string(options_.alarm_outputs - 1));
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!UpdateSettings(
          [&](Settings* s) {
            s->alarm[static_cast<std::size_t>(request.alarmnum())] = request.alarmval();
          },
          &error))
    return StorageError(error);
  return Succeed(response);
}

}  // namespace tessadon::sim
