// Typed commands of the settings and control methods.
#include <array>
#include <cctype>
#include <cmath>
#include <ctime>
#include <memory>
#include <optional>

#include "cli/commands.h"
#include "cli/connection.h"
#include "cli/exit_codes.h"
#include "cli/option_helpers.h"
#include "cli/schema.h"
#include "common/utc_time.h"
#include "gens/devmgt.pb.h"

namespace tessadon::cli {

namespace hisi = com::quorvel::tessadon::hisi;

namespace {

// Commands whose request is an EmptyMessage.
void AddNoArgumentCommand(CLI::App* app, CommandContext* context, const char* method,
                          const char* description) {
  CLI::App* command = app->add_subcommand(method, description);
  command->callback([context, method] {
    context->action = [context, method] {
      return RunDeviceCall(context->options, method, hisi::EmptyMessage().SerializeAsString());
    };
  });
}

void AddLogin(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "login", "Logs in with --user NAME (password from --password-file, TESSADON_PASSWORD or "
               "a prompt) and reports the outcome");
  command->callback([context] {
    context->action = [context] {
      if (context->options.user.empty()) {
        PrintError("login needs --user NAME");
        return kExitUsage;
      }
      DeviceSession session(context->options);
      if (const int opened = session.Open(); opened != kExitOk) return opened;
      hisi::StatusResponse accepted;
      accepted.set_status(hisi::SUCCESS);
      auto reply = Schema::Get().NewMessage(Schema::Get().FindMessage("StatusResponse"));
      reply->ParseFromString(accepted.SerializeAsString());
      PrintReply(context->options, *reply);
      return kExitOk;
    };
  });
}

void AddSetDeviceNetwork(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("set_device_network", "Sets the network settings");
  auto request = std::make_shared<hisi::NetworkMessage>();
  auto netdev = std::make_shared<std::string>("eth0");
  auto ip = std::make_shared<std::string>();
  auto netmask = std::make_shared<std::string>();
  auto optional = std::make_shared<std::array<std::optional<std::string>, 4>>();
  command->add_option("--ip", *ip, "IPv4 address")->required();
  command->add_option("--netmask", *netmask, "netmask")->required();
  command->add_option("--netdev", *netdev, "interface name")->capture_default_str();
  command->add_option("--gateway", (*optional)[0], "gateway address");
  command->add_option("--hostname", (*optional)[1], "host name");
  command->add_option("--dns", (*optional)[2], "name server");
  command->add_option("--bootp", (*optional)[3], "BOOTP setting");
  command->callback([=] {
    context->action = [=] {
      request->set_netdev(*netdev);
      request->set_ip(*ip);
      request->set_netmask(*netmask);
      if ((*optional)[0]) request->set_gateway(*(*optional)[0]);
      if ((*optional)[1]) request->set_hostname(*(*optional)[1]);
      if ((*optional)[2]) request->set_dns(*(*optional)[2]);
      if ((*optional)[3]) request->set_bootp(*(*optional)[3]);
      return RunDeviceCall(context->options, "set_device_network", request->SerializeAsString());
    };
  });
}

void AddSetAnchorBox(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("set_anchor_box", "Sets the anchor box");
  auto box = std::make_shared<std::array<float, 4>>();
  const char* const names[] = {"--xmin", "--ymin", "--xmax", "--ymax"};
  for (int i = 0; i < 4; ++i) {
    command->add_option(names[i], (*box)[i], std::string("the box's ") + (names[i] + 2))
        ->required();
  }
  command->callback([=] {
    context->action = [=] {
      for (float value : *box) {
        if (!std::isfinite(value)) {
          PrintError("set_anchor_box: coordinates must be finite numbers");
          return kExitUsage;
        }
      }
      hisi::AnchorBoxMessage request;
      request.set_xmin((*box)[0]);
      request.set_ymin((*box)[1]);
      request.set_xmax((*box)[2]);
      request.set_ymax((*box)[3]);
      return RunDeviceCall(context->options, "set_anchor_box", request.SerializeAsString());
    };
  });
}

// set_managment_server and dis_connect share their request.
void AddManagementServerCommand(CLI::App* app, CommandContext* context, const char* method,
                                const char* description) {
  CLI::App* command = app->add_subcommand(method, description);
  auto ip = std::make_shared<std::string>();
  auto port = std::make_shared<int>(0);
  auto timestamp = std::make_shared<std::optional<std::int64_t>>();
  command->add_option("--ip", *ip, "the management server's address")->required();
  command->add_option("--port", *port, "its port")->required()->check(CLI::Range(1, 65535));
  command->add_option("--timestamp", *timestamp, "a time stamp (seconds)");
  command->callback([=] {
    context->action = [=] {
      hisi::ManagementServerRequest request;
      request.set_ip(*ip);
      request.set_port(*port);
      if (*timestamp) request.set_timestamp(**timestamp);
      return RunDeviceCall(context->options, method, request.SerializeAsString());
    };
  });
}

void AddAlarmOut(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("alarm_out", "Switches an alarm output");
  auto number = std::make_shared<int>(0);
  // Both flags live as long as the command line that refers to them.
  auto switches = std::make_shared<std::array<bool, 2>>();
  command->add_option("--num", *number, "the alarm output's number")->required();
  CLI::Option_group* state = command->add_option_group("state", "on or off");
  state->add_flag("--on", (*switches)[0], "switch it on");
  state->add_flag("--off", (*switches)[1], "switch it off");
  state->require_option(1);
  command->callback([=] {
    context->action = [=] {
      hisi::AlarmMessage request;
      request.set_alarmnum(*number);
      request.set_alarmval((*switches)[0] ? hisi::AlarmMessage::ALARM_ON
                                          : hisi::AlarmMessage::ALARM_OFF);
      return RunDeviceCall(context->options, "alarm_out", request.SerializeAsString());
    };
  });
}

void AddSetRtcTime(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "set_rtc_time", "Sets the device clock to TIME (RFC 3339 in UTC, e.g. "
                      "2026-12-20T20:18:39Z) or to this machine's clock with --now");
  auto now = std::make_shared<bool>(false);
  auto time_text = std::make_shared<std::string>();
  CLI::Option* now_flag = command->add_flag("--now", *now, "use this machine's clock");
  CLI::Option* time_option = command->add_option("TIME", *time_text, "the time to set");
  now_flag->excludes(time_option);
  command->callback([=] {
    context->action = [=] {
      std::int64_t seconds = 0;
      if (*now) {
        seconds = static_cast<std::int64_t>(std::time(nullptr));
      } else if (time_text->empty()) {
        PrintError("set_rtc_time needs TIME or --now");
        return kExitUsage;
      } else if (auto parsed = tools::ParseUtcTime(*time_text)) {
        seconds = *parsed;
      } else {
        PrintError("set_rtc_time: '" + *time_text +
                   "' is not an RFC 3339 time in UTC such as 2026-12-20T20:18:39Z");
        return kExitUsage;
      }
      hisi::TimeRequest request;
      request.set_timeutc(tools::FormatUtcTime(seconds));
      return RunDeviceCall(context->options, "set_rtc_time", request.SerializeAsString());
    };
  });
}

void AddSwitchWdr(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("switch_wdr", "Switches wide dynamic range");
  auto mode = std::make_shared<std::string>();
  command->add_option("MODE", *mode, "on, off, WDR_ON or WDR_OFF")
      ->required()
      ->check(CLI::IsMember({"on", "off", "wdr_on", "wdr_off"}, CLI::ignore_case));
  command->callback([=] {
    context->action = [=] {
      hisi::WdrSwitchMessage request;
      std::string name = *mode;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool on = name == "on" || name == "wdr_on";
      request.set_wdrmode(on ? hisi::WdrSwitchMessage::WDR_ON : hisi::WdrSwitchMessage::WDR_OFF);
      return RunDeviceCall(context->options, "switch_wdr", request.SerializeAsString());
    };
  });
}

void AddRotateVideo(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("rotate_video", "Rotates the video");
  auto angle = std::make_shared<std::string>();
  command->add_option("ANGLE", *angle, "0, 90, 180 or 270 (or ROTATION_O, ROTATION_90, ...)")
      ->required()
      ->check(CLI::IsMember({"0", "90", "180", "270", "rotation_o", "rotation_90",
                             "rotation_180", "rotation_270"},
                            CLI::ignore_case));
  command->callback([=] {
    context->action = [=] {
      std::string degrees = *angle;
      for (char& c : degrees) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (degrees.rfind("rotation_", 0) == 0) degrees = degrees.substr(9);
      const int index = degrees == "o" ? 0 : std::stoi(degrees) / 90;
      hisi::RotationMessage request;
      request.set_rotatione(static_cast<hisi::RotationMessage::RotationE>(index));
      return RunDeviceCall(context->options, "rotate_video", request.SerializeAsString());
    };
  });
}

}  // namespace

// Registers the commands on `app`. Their callbacks write to `context` during parsing, so it must
// still exist then. Names such as set_managment_server and dis_connect are the methods' own
// spelling, used for the lookup, and cannot be tidied here alone.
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
