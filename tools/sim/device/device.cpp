// The device's life: opening and loading the state, the settings, the
// simulated clock and the plate reports. The handlers are in handlers_*.cpp.
#include "sim/device/device.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include "sim/device/handler_support.h"
#include "sim/reports/plate_report.h"
#include "sim/settings/setting_checks.h"

namespace tessadon::sim {
std::int64_t HostNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

grpc::Status StorageError(const std::string& error) {
  spdlog::error("storage: {}", error);
  return grpc::Status(grpc::StatusCode::INTERNAL, "the device cannot store the change: " + error);
}

std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) {
    unsigned char u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7f) ? c : '?';
  }
  if (text.size() > 64) out += "...";
  return out;
}

std::unique_ptr<Device> Device::Open(const DeviceOptions& options, std::string* error) {
  if (options.frame_width < 16 || options.frame_height < 16 || options.frame_width > 8192 ||
      options.frame_height > 8192) {
    *error = "the frame size must be between 16x16 and 8192x8192 pixels";
    return nullptr;
  }
  if (options.iic_bytes > (1u << 20) || options.gpio_outputs < 0 || options.gpio_outputs > 256 ||
      options.alarm_outputs < 0 || options.alarm_outputs > 256 || options.channels < 1 ||
      options.channels > 256 || options.max_sessions < 1) {
    *error = "I2C memory up to 1 MiB, 0 to 256 GPIO and alarm outputs, 1 to 256 channels";
    return nullptr;
  }
  std::unique_ptr<Device> device(new Device(options));
  if (!device->Load(error)) return nullptr;
  return device;
}

Device::Device(const DeviceOptions& options)
    : options_(options),
      sessions_(options.max_sessions),
      throttle_(options.login_throttle),
      random_(std::random_device{}()) {}

Device::~Device() = default;

bool Device::Load(std::string* error) {
  store_ = StateStore::Open(options_.state_dir, StateStore::Access::kOwn,
                            {options_.storage_bytes, options_.max_upload_files}, error);
  if (store_ == nullptr) return false;

  Settings settings;
  settings.identity.version = TESSADON_VERSION;
  bool present = false;
  if (!store_->LoadSettings(&settings, &present, error)) return false;
  const IdentityOverrides& o = options_.identity;
  if (o.devicename) settings.identity.devicename = *o.devicename;
  if (o.firmware) settings.identity.firmware = *o.firmware;
  if (o.version) settings.identity.version = *o.version;
  if (o.productno) settings.identity.productno = *o.productno;
  if (o.minversion) settings.identity.minversion = *o.minversion;
  if (o.netdev) settings.network.netdev = *o.netdev;
  if (o.ip) settings.network.ip = *o.ip;
  if (o.netmask) settings.network.netmask = *o.netmask;
  if (o.gateway) settings.network.gateway = *o.gateway;
  if (o.hostname) settings.network.hostname = *o.hostname;
  if (o.dns) settings.network.dns = *o.dns;
  if (std::string problem = CheckLoadedSettings(settings, options_); !problem.empty()) {
    *error = problem;
    return false;
  }
  settings.gpio.resize(static_cast<std::size_t>(options_.gpio_outputs), 0);
  settings.alarm.resize(static_cast<std::size_t>(options_.alarm_outputs), 0);
  ++settings.boots;
  if (!store_->SaveSettings(settings, error)) return false;
  settings_ = std::move(settings);
  if (!store_->LoadCredentials(&credentials_, error)) return false;
  startup_ = SimulatedNow();
  return true;
}

void Device::SetConnectionCheck(SessionTable::AliveCheck alive) {
  sessions_.SetAliveCheck(std::move(alive));
}

std::int64_t Device::ClockOffset() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return settings_.rtc_offset_seconds;
}

std::int64_t Device::SimulatedNow() const { return HostNow() + ClockOffset(); }

bool Device::UpdateSettings(const std::function<void(Settings*)>& change, std::string* error) {
  Settings next = settings_;
  change(&next);
  if (!store_->SaveSettings(next, error)) return false;
  settings_ = std::move(next);
  return true;
}

void Device::ConnectSink(const std::optional<ManagementServer>& server) {
  std::lock_guard<std::mutex> lock(report_mutex_);
  if (sink_ == nullptr) return;
  if (server)
    sink_->Connect(server->ip, server->port);
  else
    sink_->Disconnect();
}

void Device::AttachReportSink(ReportSink* sink) {
  std::optional<ManagementServer> server;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    server = settings_.management_server;
  }
  std::lock_guard<std::mutex> lock(report_mutex_);
  sink_ = sink;
  if (sink_ != nullptr && server) sink_->Connect(server->ip, server->port);
}

bool Device::MakeReport(pb::PlateInfoRequest* report, std::string* error) {
  ReportFrame frame;
  frame.width = options_.frame_width;
  frame.height = options_.frame_height;
  frame.xmax = static_cast<float>(frame.width);
  frame.ymax = static_cast<float>(frame.height);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (settings_.anchor_box) {
      frame.xmin = settings_.anchor_box->xmin;
      frame.ymin = settings_.anchor_box->ymin;
      frame.xmax = settings_.anchor_box->xmax;
      frame.ymax = settings_.anchor_box->ymax;
    }
  }
  std::lock_guard<std::mutex> lock(report_mutex_);
  return MakePlateReport(frame, &random_, &next_seq_, report, error);
}

}  // namespace tessadon::sim
