// Typed commands of the methods that carry byte blocks: I2C user data, the
// serial port, GPIO, the 3DES key, preference and attribute blocks, the OSD
// logo and plate reports.
#include <memory>
#include <vector>

#include "cli/commands.h"
#include "cli/connection.h"
#include "cli/exit_codes.h"
#include "cli/option_helpers.h"
#include "common/bmp.h"
#include "common/file_io.h"
#include "common/secret_input.h"
#include "common/sha256.h"
#include "gens/devmgt.pb.h"

namespace tessadon::cli {

namespace hisi = com::quorvel::tessadon::hisi;

namespace {

// An empty path means --out was not given, and the reply goes on to be printed unchanged.
// Otherwise the result of SaveBytesField becomes the hook's, and a non-zero one ends the command
// with that code before anything is printed. The field name is held as a bare pointer, so it must
// outlive the hook; the callers pass literals.
ReplyHook SaveTo(std::shared_ptr<std::string> path, const char* field) {
  return [path, field](google::protobuf::Message* reply) {
    return path->empty() ? kExitOk : SaveBytesField(reply, field, *path);
  };
}

// The pattern of the commands below: this function returns long before the command line is parsed,
// so the option values live in shared_ptrs. CLI11 keeps only references to them, and the copies
// captured by the callback keep them alive. Parsing runs the callback, which merely stores the
// action; the call to the device happens when the action is run. The context is captured as a
// pointer and has to outlive both.
void AddReadIic(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("read_iic_user_data", "Reads the I2C user data");
  auto out = std::make_shared<std::string>();
  command->add_option("--out", *out, "write the bytes to this file instead of showing them");
  command->callback([=] {
    context->action = [=] {
      return RunDeviceCall(context->options, "read_iic_user_data",
                           hisi::EmptyMessage().SerializeAsString(), SaveTo(out, "data"));
    };
  });
}

// write_iic_user_data, write_gpio and write_serial_port: a RawData request.
void AddRawDataWrite(CLI::App* app, CommandContext* context, const char* method,
                     const char* description, bool reply_has_data) {
  // The one name serves as the subcommand and as the method called, so the two must agree. It is
  // captured as a pointer that is read again when the action runs, which suits literals but not a
  // temporary string's c_str().
  CLI::App* command = app->add_subcommand(method, description);
  auto source = std::make_shared<BytesSource>();
  source->AddOptions(command, "the bytes to write");
  auto out = std::make_shared<std::string>();
  if (reply_has_data) {
    command->add_option("--out", *out, "write the answered bytes to this file");
  }
  command->callback([=] {
    context->action = [=] {
      hisi::RawData request;
      std::string error;
      int code = kExitOk;
      // The bytes are resolved when the action runs, not during parsing, and go straight into the
      // request. On failure Resolve supplies both the message and the exit code, and the action
      // ends before any call is made.
      if (!source->Resolve(request.mutable_data(), &error, &code)) {
        PrintError(std::string(method) + ": " + error);
        return code;
      }
      // Without data in the reply the hook is empty, the same as leaving out RunDeviceCall's last
      // argument. SaveTo is then not used, as no --out option was registered to fill the path.
      return RunDeviceCall(context->options, method, request.SerializeAsString(),
                           reply_has_data ? SaveTo(out, "data") : ReplyHook());
    };
  });
}

// The key moves from the file's contents to the request and then to the encoded bytes. The order
// of the steps matters: a buffer is wiped only after the next one has been filled from it, and the
// length is checked on the decoded key, before it is encoded.
void AddPut3desKey(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "put_3des_key", "Installs a Triple-DES key (16 or 24 bytes) read from a file; the key "
                      "is never shown");
  auto key_file = std::make_shared<std::string>();
  auto hex = std::make_shared<bool>(false);
  command->add_option("--key-file", *key_file, "file holding the key's raw bytes")->required();
  command->add_flag("--hex", *hex, "the file holds the key as hexadecimal text");
  command->callback([=] {
    context->action = [=] {
      std::string key;
      std::string error;
      if (!tools::ReadFile(*key_file, &key, &error)) {
        PrintError("cannot read the key file: " + error);
        return kExitLocalError;
      }
      hisi::RawData request;
      if (*hex) {
        // Drops the line ending that editors add: "A1B2\r\n" has its last digit at index 3, so 4
        // characters are kept. A file of only whitespace gives an empty text. Leading whitespace
        // is left in place. A raw key is not trimmed, because a final 0x0A may belong to it; a
        // stray newline after 16 raw bytes makes 17 and is refused below.
        const std::size_t end = key.find_last_not_of(" \t\r\n");
        const std::string text = key.substr(0, end == std::string::npos ? 0 : end + 1);
        const bool decoded = tools::FromHex(text, request.mutable_data());
        std::string copy = text;
        tools::WipeSecret(&copy);
        if (!decoded) {
          tools::WipeSecret(&key);
          PrintError("the key file does not hold hexadecimal text");
          return kExitUsage;
        }
      } else {
        *request.mutable_data() = key;
      }
      // Both branches have put their result into the request by now, so the file's contents are no
      // longer needed.
      tools::WipeSecret(&key);
      // One check serves both forms, since it counts decoded bytes: 32 hexadecimal digits give 16
      // and 48 give 24. The message names only the length, not the contents.
      if (request.data().size() != 16 && request.data().size() != 24) {
        PrintError("a Triple-DES key has 16 or 24 bytes; the file gives " +
                   std::to_string(request.data().size()));
        tools::WipeSecret(request.mutable_data());
        return kExitUsage;
      }
      std::string bytes = request.SerializeAsString();
      // The encoded bytes now hold the key, so the request's own field can go before the call,
      // which may last as long as the timeout.
      tools::WipeSecret(request.mutable_data());
      // The code is kept in a variable instead of being returned directly, so that the encoded
      // request can be wiped after the call, whether or not it succeeded.
      const int code = RunDeviceCall(context->options, "put_3des_key", bytes);
      tools::WipeSecret(&bytes);
      return code;
    };
  });
}

void AddGetDeviceAttr(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("get_device_attr", "Reads a device attribute block");
  auto type = std::make_shared<int>(1);
  auto channel = std::make_shared<int>(0);
  auto out = std::make_shared<std::string>();
  // The option is required, so the initial 1 does not act as a default. The option gets a raw
  // pointer into the shared int, which the callback's copy keeps alive.
  AddEnumOption(command, "--type", type.get(), "DeviceAttrs.DeviceAttrType", "the block's type")
      ->required();
  command->add_option("--channel", *channel, "the channel")->capture_default_str();
  command->add_option("--out", *out, "write the block to this file");
  command->callback([=] {
    context->action = [=] {
      hisi::DeviceAttrs request;
      // The cast checks nothing by itself, so which numbers can reach the request depends on what
      // AddEnumOption accepts.
      request.set_deviceattrtype(static_cast<hisi::DeviceAttrs::DeviceAttrType>(*type));
      request.set_channel(*channel);
      // The hook finds the reply's field by this string, so the compiler does not notice if the
      // field is renamed in the schema.
      return RunDeviceCall(context->options, "get_device_attr", request.SerializeAsString(),
                           SaveTo(out, "attrbytes"));
    };
  });
}

void AddSetDeviceAttr(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("set_device_attr", "Writes a device attribute block");
  auto type = std::make_shared<int>(1);
  auto channel = std::make_shared<int>(0);
  auto source = std::make_shared<BytesSource>();
  AddEnumOption(command, "--type", type.get(), "DeviceAttrs.DeviceAttrType", "the block's type")
      ->required();
  command->add_option("--channel", *channel, "the channel")->capture_default_str();
  source->AddOptions(command, "the block", "--file");
  command->callback([=] {
    context->action = [=] {
      hisi::DeviceAttrs request;
      request.set_deviceattrtype(static_cast<hisi::DeviceAttrs::DeviceAttrType>(*type));
      request.set_channel(*channel);
      std::string error;
      int code = kExitOk;
      // The block is written directly into the request's field. If its source cannot be resolved
      // the action returns here, before the device is contacted, so a bad source leaves the stored
      // attribute as it was.
      if (!source->Resolve(request.mutable_attrbytes(), &error, &code)) {
        PrintError("set_device_attr: " + error);
        return code;
      }
      return RunDeviceCall(context->options, "set_device_attr", request.SerializeAsString());
    };
  });
}

void AddGetAppPref(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("get_app_pref", "Reads an application preference block");
  auto type = std::make_shared<int>(1);
  auto out = std::make_shared<std::string>();
  AddEnumOption(command, "--type", type.get(), "AppPref.AppPrefType", "the block's type")
      ->required();
  command->add_option("--out", *out, "write the block to this file");
  command->callback([=] {
    context->action = [=] {
      hisi::AppPref request;
      request.set_preftype(static_cast<hisi::AppPref::AppPrefType>(*type));
      request.set_prefbytes("");
      // Same hook as for the device attributes, but the block sits in a field of another name
      // here.
      return RunDeviceCall(context->options, "get_app_pref", request.SerializeAsString(),
                           SaveTo(out, "prefbytes"));
    };
  });
}

void AddSetAppPref(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand("set_app_pref", "Writes an application preference block");
  auto type = std::make_shared<int>(1);
  auto source = std::make_shared<BytesSource>();
  AddEnumOption(command, "--type", type.get(), "AppPref.AppPrefType", "the block's type")
      ->required();
  source->AddOptions(command, "the block", "--file");
  command->callback([=] {
    context->action = [=] {
      hisi::AppPref request;
      request.set_preftype(static_cast<hisi::AppPref::AppPrefType>(*type));
      std::string error;
      int code = kExitOk;
      // Resolve's code is returned as it stands, so a source that fails here ends with the same
      // code as in the other commands that write blocks.
      if (!source->Resolve(request.mutable_prefbytes(), &error, &code)) {
        PrintError("set_app_pref: " + error);
        return code;
      }
      return RunDeviceCall(context->options, "set_app_pref", request.SerializeAsString());
    };
  });
}

void AddSetOsdLogo(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "set_osd_logo", "Places a BMP logo on the on-screen display; the file is checked first");
  auto file = std::make_shared<std::string>();
  auto position = std::make_shared<int>(1);
  command->add_option("FILE", *file, "the logo, a BMP file")->required();
  AddEnumOption(command, "--position", position.get(), "OSDMessage.OSDPosition",
                "the corner it goes to")
      ->required();
  command->callback([=] {
    context->action = [=] {
      hisi::OSDMessage request;
      std::string error;
      // Read straight into the request, so the bytes that are checked next are the very ones sent.
      // An unreadable file exits with 1, one that is not a usable BMP with 2.
      if (!tools::ReadFile(*file, request.mutable_bmpfilebytes(), &error)) {
        PrintError("cannot read " + *file + ": " + error);
        return kExitLocalError;
      }
      tools::BmpInfo info;
      // Only the verdict counts; the details put into info are not used afterwards.
      if (!tools::ParseBmp(request.bmpfilebytes(), &info, &error)) {
        PrintError(*file + " is not a usable BMP file: " + error);
        return kExitUsage;
      }
      request.set_position(static_cast<hisi::OSDMessage::OSDPosition>(*position));
      return RunDeviceCall(context->options, "set_osd_logo", request.SerializeAsString());
    };
  });
}

void AddPostPlateInfo(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "post_plate_info",
      "Delivers a plate report to a DeviceCommunication server (such as 'tessadon listen'); "
      "for every field use 'call post_plate_info -d @report.json'");
  auto image = std::make_shared<std::string>();
  auto plates = std::make_shared<std::vector<std::string>>();
  auto color = std::make_shared<std::string>("unknown");
  auto confidence = std::make_shared<float>(1.0f);
  command->add_option("--image", *image, "the report's image file")->required();
  // Optional: without it the report carries the image and an empty list of plates.
  command->add_option("--plate", *plates, "a recognised plate number (repeatable)");
  command->add_option("--color", *color, "the plates' colour name")->capture_default_str();
  command->add_option("--confidence", *confidence, "the plates' confidence")
      ->capture_default_str();
  command->callback([=] {
    context->action = [=] {
      hisi::PlateInfoRequest request;
      std::string error;
      if (!tools::ReadFile(*image, request.mutable_imagebuffer(), &error)) {
        PrintError("cannot read " + *image + ": " + error);
        return kExitLocalError;
      }
      // Numbers the plates from 1 in the order of the command line: two --plate options get 1 and
      // 2.
      int seq = 0;
      for (const std::string& number : *plates) {
        hisi::BasicPlateInfo* plate = request.add_plateinfos();
        plate->set_plateno(number);
        // The same text fills both number fields, so a receiver finds it whichever one it reads.
        plate->set_platenobytes(number);
        plate->set_platecolorname(*color);
        // The command has no option for the plate's box, so it goes out as zeros; the colour and
        // confidence are likewise shared by all plates of the report.
        plate->set_xmin(0);
        plate->set_ymin(0);
        plate->set_xmax(0);
        plate->set_ymax(0);
        plate->set_confidence(*confidence);
        plate->set_seq(++seq);
      }
      return RunDeviceCall(context->options, "post_plate_info", request.SerializeAsString());
    };
  });
}

}  // namespace

// Only registers the commands; nothing is read or sent here. The last argument of AddRawDataWrite
// says whether the reply brings bytes back, and so whether the command gets --out: of the three,
// only write_serial_port does.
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
