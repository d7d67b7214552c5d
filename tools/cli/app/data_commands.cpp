// Typed commands of the methods that carry byte blocks: I2C user data, the
// serial port, GPIO, the 3DES key, preference and attribute blocks, the OSD
// logo and plate reports. As in device_commands.cpp, an options struct per
// command and one function that builds its request.
#include <cctype>
#include <memory>
#include <vector>

#include "cli/app/commands.h"
#include "cli/device/connection.h"
#include "cli/core/exit_codes.h"
#include "cli/app/option_helpers.h"
#include "common/image/bmp.h"
#include "common/fs/file_io.h"
#include "common/crypto/secret_input.h"
#include "common/crypto/sha256.h"
#include "gens/devmgt.pb.h"

namespace tessadon::cli {

namespace hisi = com::quorvel::tessadon::hisi;

namespace {

struct OutOptions {
  std::string out;
};

void AddReadIic(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("read_iic_user_data", "Reads the I2C user data");
  auto o = std::make_shared<OutOptions>();
  command->add_option("--out", o->out, "write the bytes to this file instead of showing them");
  OnRun(command, context, o, [](const CommandRun& run, const OutOptions& options) {
    return CallAndPrint(run, "read_iic_user_data", hisi::EmptyMessage(),
                        SaveBytesTo(run, options.out, "data"));
  });
}

struct RawDataOptions {
  BytesSource source;
  std::string out;
};

// write_iic_user_data, write_gpio and write_serial_port: a RawData request.
void AddRawDataWrite(CLI::App* app, CommandContext* context, const char* method,
                     const char* description, bool reply_has_data) {
  CLI::App* command = app->add_subcommand(method, description);
  auto o = std::make_shared<RawDataOptions>();
  o->source.AddOptions(command, "the bytes to write");
  if (reply_has_data) {
    command->add_option("--out", o->out, "write the answered bytes to this file");
  }
  OnRun(command, context, o,
        [method, reply_has_data](const CommandRun& run, const RawDataOptions& options) {
          hisi::RawData request;
          std::string error;
          int code = kExitOk;
          if (!options.source.Resolve(request.mutable_data(), &error, &code)) {
            return run.out.Fail(code, std::string(method) + ": " + error);
          }
          return CallAndPrint(run, method, request,
                              reply_has_data ? SaveBytesTo(run, options.out, "data") : ReplyHook());
        });
}

struct KeyOptions {
  std::string key_file;
  bool hex = false;
};

bool LooksLikeHex(const std::string& text) {
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos || (end + 1) % 2 != 0) return false;
  for (std::size_t i = 0; i <= end; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The key's bytes from the file's content: raw, or hexadecimal text with
// --hex. Every copy is wiped before it is released.
int KeyRequest(const Output& out, const KeyOptions& o, std::string* content,
               hisi::RawData* request) {
  if (o.hex) {
    const std::size_t end = content->find_last_not_of(" \t\r\n");
    const std::string_view text(content->data(), end == std::string::npos ? 0 : end + 1);
    if (!tools::FromHex(text, request->mutable_data())) {
      return out.Fail(kExitUsage, "the key file " + o.key_file + " does not hold hexadecimal text");
    }
  } else {
    request->mutable_data()->swap(*content);
  }
  const std::size_t size = request->data().size();
  if (size == 16 || size == 24) return kExitOk;
  const bool hex_text = !o.hex && LooksLikeHex(request->data());
  return out.Fail(kExitUsage, "a Triple-DES key has 16 or 24 bytes; " + o.key_file + " gives " +
                                  std::to_string(size) +
                                  (hex_text ? "; the file holds hexadecimal text: add --hex" : ""));
}

int RunPut3desKey(const CommandRun& run, const KeyOptions& o) {
  std::string content;
  std::string error;
  if (!tools::ReadFile(o.key_file, &content, &error)) {
    tools::WipeSecret(&content);
    return run.out.Fail(kExitLocalError, "cannot read the key file: " + error);
  }
  hisi::RawData request;
  int code = KeyRequest(run.out, o, &content, &request);
  tools::WipeSecret(&content);
  if (code == kExitOk) code = CallAndPrint(run, "put_3des_key", request);
  tools::WipeSecret(request.mutable_data());
  return code;
}

void AddPut3desKey(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "put_3des_key", "Installs a Triple-DES key (16 or 24 bytes) read from a file; the key "
                      "is never shown");
  auto o = std::make_shared<KeyOptions>();
  command->add_option("--key-file", o->key_file, "file holding the key's raw bytes")->required();
  command->add_flag("--hex", o->hex, "the file holds the key as hexadecimal text");
  OnRun(command, context, o, RunPut3desKey);
}

struct AttrOptions {
  int type = 1;
  int channel = 0;
  std::string out;
  BytesSource source;
};

hisi::DeviceAttrs AttrRequest(const AttrOptions& o) {
  hisi::DeviceAttrs request;
  request.set_deviceattrtype(static_cast<hisi::DeviceAttrs::DeviceAttrType>(o.type));
  request.set_channel(o.channel);
  return request;
}

void AddAttrOptions(CLI::App* command, const Schema& schema, AttrOptions* o) {
  AddEnumOption(command, schema, "--type", &o->type, "DeviceAttrs.DeviceAttrType",
                "the block's type")
      ->required();
  command->add_option("--channel", o->channel, "the channel")
      ->check(WholeNumber(INT32_MIN, INT32_MAX))
      ->capture_default_str();
}

void AddGetDeviceAttr(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("get_device_attr", "Reads a device attribute block");
  auto o = std::make_shared<AttrOptions>();
  AddAttrOptions(command, *context->schema, o.get());
  command->add_option("--out", o->out, "write the block to this file");
  OnRun(command, context, o, [](const CommandRun& run, const AttrOptions& options) {
    return CallAndPrint(run, "get_device_attr", AttrRequest(options),
                        SaveBytesTo(run, options.out, "attrbytes"));
  });
}

void AddSetDeviceAttr(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("set_device_attr", "Writes a device attribute block");
  auto o = std::make_shared<AttrOptions>();
  AddAttrOptions(command, *context->schema, o.get());
  o->source.AddOptions(command, "the block", "--file");
  OnRun(command, context, o, [](const CommandRun& run, const AttrOptions& options) {
    hisi::DeviceAttrs request = AttrRequest(options);
    std::string error;
    int code = kExitOk;
    if (!options.source.Resolve(request.mutable_attrbytes(), &error, &code)) {
      return run.out.Fail(code, "set_device_attr: " + error);
    }
    return CallAndPrint(run, "set_device_attr", request);
  });
}

struct PrefOptions {
  int type = 1;
  std::string out;
  BytesSource source;
};

void AddGetAppPref(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("get_app_pref", "Reads an application preference block");
  auto o = std::make_shared<PrefOptions>();
  AddEnumOption(command, *context->schema, "--type", &o->type, "AppPref.AppPrefType",
                "the block's type")
      ->required();
  command->add_option("--out", o->out, "write the block to this file");
  OnRun(command, context, o, [](const CommandRun& run, const PrefOptions& options) {
    hisi::AppPref request;
    request.set_preftype(static_cast<hisi::AppPref::AppPrefType>(options.type));
    request.set_prefbytes("");
    return CallAndPrint(run, "get_app_pref", request, SaveBytesTo(run, options.out, "prefbytes"));
  });
}

void AddSetAppPref(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("set_app_pref", "Writes an application preference block");
  auto o = std::make_shared<PrefOptions>();
  AddEnumOption(command, *context->schema, "--type", &o->type, "AppPref.AppPrefType",
                "the block's type")
      ->required();
  o->source.AddOptions(command, "the block", "--file");
  OnRun(command, context, o, [](const CommandRun& run, const PrefOptions& options) {
    hisi::AppPref request;
    request.set_preftype(static_cast<hisi::AppPref::AppPrefType>(options.type));
    std::string error;
    int code = kExitOk;
    if (!options.source.Resolve(request.mutable_prefbytes(), &error, &code)) {
      return run.out.Fail(code, "set_app_pref: " + error);
    }
    return CallAndPrint(run, "set_app_pref", request);
  });
}

struct LogoOptions {
  std::string file;
  int position = 1;
};

void AddSetOsdLogo(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "set_osd_logo", "Places a BMP logo on the on-screen display; the file is checked first");
  auto o = std::make_shared<LogoOptions>();
  command->add_option("FILE", o->file, "the logo, a BMP file")->required();
  AddEnumOption(command, *context->schema, "--position", &o->position, "OSDMessage.OSDPosition",
                "the corner it goes to")
      ->required();
  OnRun(command, context, o, [](const CommandRun& run, const LogoOptions& options) {
    hisi::OSDMessage request;
    std::string error;
    if (!tools::ReadFile(options.file, request.mutable_bmpfilebytes(), &error)) {
      return run.out.Fail(kExitLocalError, "cannot read " + options.file + ": " + error);
    }
    tools::BmpInfo info;
    if (!tools::ParseBmp(request.bmpfilebytes(), &info, &error)) {
      return run.out.Fail(kExitUsage, options.file + " is not a usable BMP file: " + error);
    }
    request.set_position(static_cast<hisi::OSDMessage::OSDPosition>(options.position));
    return CallAndPrint(run, "set_osd_logo", request);
  });
}

struct PlateOptions {
  std::string image;
  std::vector<std::string> plates;
  std::string color = "unknown";
  float confidence = 1.0f;
};

void AddPostPlateInfo(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "post_plate_info",
      "Delivers a plate report to a DeviceCommunication server (such as 'tessadon listen'); "
      "for every field use 'call post_plate_info -d @report.json'");
  auto o = std::make_shared<PlateOptions>();
  command->add_option("--image", o->image, "the report's image file")->required();
  command->add_option("--plate", o->plates, "a recognised plate number (repeatable)");
  command->add_option("--color", o->color, "the plates' colour name")->capture_default_str();
  command->add_option("--confidence", o->confidence, "the plates' confidence")
      ->check(FiniteNumber())
      ->capture_default_str();
  OnRun(command, context, o, [](const CommandRun& run, const PlateOptions& options) {
    hisi::PlateInfoRequest request;
    std::string error;
    if (!tools::ReadFile(options.image, request.mutable_imagebuffer(), &error)) {
      return run.out.Fail(kExitLocalError, "cannot read " + options.image + ": " + error);
    }
    int seq = 0;
    for (const std::string& number : options.plates) {
      hisi::BasicPlateInfo* plate = request.add_plateinfos();
      plate->set_plateno(number);
      plate->set_platenobytes(number);
      plate->set_platecolorname(options.color);
      plate->set_xmin(0);
      plate->set_ymin(0);
      plate->set_xmax(0);
      plate->set_ymax(0);
      plate->set_confidence(options.confidence);
      plate->set_seq(++seq);
    }
    return CallAndPrint(run, "post_plate_info", request);
  });
}

}  // namespace

void AddDataCommands(CLI::App* app, CommandContext* context) {
  AddReadIic(app, context);
  AddRawDataWrite(app, context, "write_iic_user_data", "Writes the I2C user data", false);
  AddPut3desKey(app, context);
  AddGetDeviceAttr(app, context);
  AddSetDeviceAttr(app, context);
  AddSetOsdLogo(app, context);
  AddSetAppPref(app, context);
  AddGetAppPref(app, context);
  AddRawDataWrite(app, context, "write_serial_port",
                  "Writes bytes to the serial port and shows the bytes answered", true);
  AddRawDataWrite(app, context, "write_gpio", "Writes to the GPIO outputs", false);
  AddPostPlateInfo(app, context);
}

}  // namespace tessadon::cli
