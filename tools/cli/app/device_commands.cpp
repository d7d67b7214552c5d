// Typed commands of the settings and control methods. Each has an options
// struct its flags fill and one function that turns those options into the
// request; the request then takes the path of every call (CallAndPrint).
#include <cctype>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "cli/app/commands.h"
#include "cli/device/connection.h"
#include "cli/core/exit_codes.h"
#include "cli/app/option_helpers.h"
#include "cli/schema/schema.h"
#include "cli/device/typed_requests.h"
#include "common/text/suggest.h"
#include "common/text/utc_time.h"
#include "gens/devmgt.pb.h"

namespace tessadon::cli {

namespace hisi = com::quorvel::tessadon::hisi;

namespace {

struct NoOptions {};

// Commands whose request is an EmptyMessage.
void AddNoArgumentCommand(CLI::App* app, CommandContext* context, const char* method,
                          const char* description) {
  CLI::App* command = app->add_subcommand(method, description);
  OnRun(command, context, std::make_shared<NoOptions>(),
        [method](const CommandRun& run, const NoOptions&) {
          return CallAndPrint(run, method, hisi::EmptyMessage());
        });
}

void AddLogin(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "login", "Logs in with --user NAME (password from --password-file, TESSADON_PASSWORD or "
               "a prompt) and reports the outcome");
  OnRun(command, context, std::make_shared<NoOptions>(),
        [](const CommandRun& run, const NoOptions&) {
          if (run.options.user.empty()) return run.out.Fail(kExitUsage, "login needs --user NAME");
          // The session logs in when it opens; a refusal ends there.
          DeviceSession session(run);
          if (const int opened = session.Open(); opened != kExitOk) return opened;
          auto reply = run.schema.NewMessage(run.schema.FindMessage("StatusResponse"));
          reply->GetReflection()->SetEnumValue(
              reply.get(), reply->GetDescriptor()->FindFieldByName("status"), hisi::SUCCESS);
          PrintReply(run, *reply);
          return kExitOk;
        });
}

struct NetworkOptions {
  std::optional<std::string> netdev, ip, netmask, gateway, hostname, dns, bootp;
  bool keep = false;
};

// The settings given, over `base` (the stored ones with --keep, else none).
hisi::NetworkMessage NetworkRequest(const NetworkOptions& o, hisi::NetworkMessage base) {
  if (o.netdev) base.set_netdev(*o.netdev);
  if (!base.has_netdev()) base.set_netdev("eth0");
  if (o.ip) base.set_ip(*o.ip);
  if (o.netmask) base.set_netmask(*o.netmask);
  if (o.gateway) base.set_gateway(*o.gateway);
  if (o.hostname) base.set_hostname(*o.hostname);
  if (o.dns) base.set_dns(*o.dns);
  if (o.bootp) base.set_bootp(*o.bootp);
  return base;
}

int RunSetDeviceNetwork(const CommandRun& run, const NetworkOptions& o) {
  if (!o.keep && (!o.ip || !o.netmask)) {
    return run.out.Fail(kExitUsage,
                        "set_device_network needs --ip and --netmask (or --keep to change only the "
                        "settings given)");
  }
  DeviceSession session(run);
  if (const int opened = session.Open(); opened != kExitOk) return opened;
  hisi::NetworkMessage base;
  if (o.keep) {
    const auto* get = run.schema.FindMethod("get_device_network");
    const grpc::Status status = session.Call(*get, hisi::EmptyMessage(), &base);
    if (!status.ok()) return ExitForRpcError("get_device_network", status, run);
  } else {
    // The device replaces all its settings: say which ones it will lose.
    std::vector<std::string> cleared;
    if (!o.gateway) cleared.push_back("--gateway");
    if (!o.hostname) cleared.push_back("--hostname");
    if (!o.dns) cleared.push_back("--dns");
    if (!o.bootp) cleared.push_back("--bootp");
    if (!cleared.empty()) {
      run.out.PrintWarning("set_device_network replaces all network settings: without " +
                           tools::JoinAlternatives(cleared) +
                           " the device clears them; --keep keeps the stored ones");
    }
  }
  return CallAndPrint(&session, run, "set_device_network", NetworkRequest(o, base));
}

void AddSetDeviceNetwork(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "set_device_network",
      "Sets the network settings (all of them: what is not given is cleared, unless --keep)");
  auto o = std::make_shared<NetworkOptions>();
  command->add_option("--ip", o->ip, "IPv4 address (needed without --keep)");
  command->add_option("--netmask", o->netmask, "netmask (needed without --keep)");
  command->add_option("--netdev", o->netdev, "interface name (default eth0)");
  command->add_option("--gateway", o->gateway, "gateway address");
  command->add_option("--hostname", o->hostname, "host name");
  command->add_option("--dns", o->dns, "name server");
  command->add_option("--bootp", o->bootp, "BOOTP setting");
  command->add_flag("--keep", o->keep,
                    "read the stored settings first and change only those given");
  OnRun(command, context, o, RunSetDeviceNetwork);
}

struct AnchorBoxOptions {
  float xmin = 0, ymin = 0, xmax = 0, ymax = 0;
};

hisi::AnchorBoxMessage AnchorBoxRequest(const AnchorBoxOptions& o) {
  hisi::AnchorBoxMessage request;
  request.set_xmin(o.xmin);
  request.set_ymin(o.ymin);
  request.set_xmax(o.xmax);
  request.set_ymax(o.ymax);
  return request;
}

void AddSetAnchorBox(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("set_anchor_box", "Sets the anchor box");
  auto o = std::make_shared<AnchorBoxOptions>();
  command->add_option("--xmin", o->xmin, "the box's left edge")->required()->check(FiniteNumber());
  command->add_option("--ymin", o->ymin, "the box's top edge")->required()->check(FiniteNumber());
  command->add_option("--xmax", o->xmax, "the box's right edge")->required()->check(FiniteNumber());
  command->add_option("--ymax", o->ymax, "the box's bottom edge")
      ->required()
      ->check(FiniteNumber());
  OnRun(command, context, o, [](const CommandRun& run, const AnchorBoxOptions& options) {
    return CallAndPrint(run, "set_anchor_box", AnchorBoxRequest(options));
  });
}

struct ManagementServerOptions {
  std::string ip;
  int port = 0;
  std::optional<std::int64_t> timestamp;
};

hisi::ManagementServerRequest ManagementServerRequest(const ManagementServerOptions& o) {
  hisi::ManagementServerRequest request;
  request.set_ip(o.ip);
  request.set_port(o.port);
  if (o.timestamp) request.set_timestamp(*o.timestamp);
  return request;
}

// set_managment_server and dis_connect share their request.
void AddManagementServerCommand(CLI::App* app, CommandContext* context, const char* method,
                                const char* description) {
  CLI::App* command = app->add_subcommand(method, description);
  auto o = std::make_shared<ManagementServerOptions>();
  command->add_option("--ip", o->ip, "the management server's address")->required();
  command->add_option("--port", o->port, "its port")->required()->check(WholeNumber(1, 65535));
  command->add_option("--timestamp", o->timestamp, "a time stamp (seconds)")
      ->check(WholeNumber(INT64_MIN, INT64_MAX));
  OnRun(command, context, o,
        [method](const CommandRun& run, const ManagementServerOptions& options) {
          return CallAndPrint(run, method, ManagementServerRequest(options));
        });
}

void AddAlarmOut(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("alarm_out", "Switches an alarm output");
  auto o = std::make_shared<AlarmOptions>();
  command->add_option("--num", o->number, "the alarm output's number")
      ->required()
      ->check(WholeNumber(INT32_MIN, INT32_MAX));
  CLI::Option_group* state = command->add_option_group("state", "on or off");
  state->add_flag("--on", o->on, "switch it on");
  state->add_flag("--off", o->off, "switch it off");
  state->require_option(1);
  OnRun(command, context, o, [](const CommandRun& run, const AlarmOptions& options) {
    return CallAndPrint(run, "alarm_out", AlarmRequest(options));
  });
}

struct RtcTimeOptions {
  bool now = false;
  std::string time;
};

int RunSetRtcTime(const CommandRun& run, const RtcTimeOptions& o) {
  std::int64_t seconds = 0;
  if (o.now) {
    seconds = static_cast<std::int64_t>(std::time(nullptr));
  } else if (o.time.empty()) {
    return run.out.Fail(kExitUsage, "set_rtc_time needs TIME or --now");
  } else if (auto parsed = tools::ParseUtcTime(o.time)) {
    seconds = *parsed;
  } else {
    return run.out.Fail(kExitUsage,
                        "set_rtc_time: '" + o.time +
                            "' is not an RFC 3339 time in UTC such as 2026-12-20T20:18:39Z");
  }
  hisi::TimeRequest request;
  request.set_timeutc(tools::FormatUtcTime(seconds));
  return CallAndPrint(run, "set_rtc_time", request);
}

void AddSetRtcTime(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "set_rtc_time", "Sets the device clock to TIME (RFC 3339 in UTC, e.g. "
                      "2026-12-20T20:18:39Z) or to this machine's clock with --now");
  auto o = std::make_shared<RtcTimeOptions>();
  CLI::Option* now_flag = command->add_flag("--now", o->now, "use this machine's clock");
  CLI::Option* time_option = command->add_option("TIME", o->time, "the time to set");
  now_flag->excludes(time_option);
  OnRun(command, context, o, RunSetRtcTime);
}

void AddSwitchWdr(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("switch_wdr", "Switches wide dynamic range");
  auto o = std::make_shared<WdrOptions>();
  AcceptOneOf(command->add_option("MODE", o->mode, "on, off, WDR_ON or WDR_OFF")->required(),
              {"on", "off", "WDR_ON", "WDR_OFF"});
  OnRun(command, context, o, [](const CommandRun& run, const WdrOptions& options) {
    return CallAndPrint(run, "switch_wdr", WdrRequest(options));
  });
}

void AddRotateVideo(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("rotate_video", "Rotates the video");
  auto o = std::make_shared<RotationOptions>();
  AcceptOneOf(command->add_option("ANGLE", o->angle,
                                  "0, 90, 180 or 270 (or ROTATION_O, ROTATION_90, ...)")
                  ->required(),
              {"0", "90", "180", "270", "ROTATION_O", "ROTATION_90", "ROTATION_180",
               "ROTATION_270"});
  OnRun(command, context, o, [](const CommandRun& run, const RotationOptions& options) {
    return CallAndPrint(run, "rotate_video", RotationRequest(options));
  });
}

}  // namespace

void AddDeviceCommands(CLI::App* app, CommandContext* context) {
  AddNoArgumentCommand(app, context, "resetPrefs", "Resets the device's preferences");
  AddLogin(app, context);
  AddNoArgumentCommand(app, context, "get_device_info", "Reads the device's identity");
  AddSetDeviceNetwork(app, context);
  AddNoArgumentCommand(app, context, "get_device_network", "Reads the network settings");
  AddSetAnchorBox(app, context);
  AddNoArgumentCommand(app, context, "get_anchor_box", "Reads the anchor box");
  AddManagementServerCommand(app, context, "set_managment_server",
                             "Names the management server that receives plate reports");
  AddNoArgumentCommand(app, context, "reboot_device", "Reboots the device");
  AddManagementServerCommand(app, context, "dis_connect",
                             "Disconnects the device from its management server");
  AddAlarmOut(app, context);
  AddNoArgumentCommand(app, context, "take_snapshot", "Takes a snapshot");
  AddSetRtcTime(app, context);
  AddSwitchWdr(app, context);
  AddRotateVideo(app, context);
}

}  // namespace tessadon::cli
