// upgrade FILE: a firmware or model file sent to the device in chunks.
#include <filesystem>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/option_helpers.h"
#include "cli/progress_bar.h"
#include "cli/uploader.h"

namespace tessadon::cli {

namespace {

// One request must stay well under the receiver's 64 MiB default.
constexpr std::uint64_t kMaxChunkBytes = 32ull << 20;

}  // namespace

void AddUpgradeCommand(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "upgrade", "Uploads a file to the device in chunks (NEW, then APPEND), each checked by "
                 "its SHA-256");
  auto options = std::make_shared<UploadOptions>();
  command->add_option("FILE", options->path, "the file to send")->required();
  command->add_option("--name", options->name, "its name on the device (default: FILE's name)");
  command->add_option("--chunk-size", options->chunk_bytes, "bytes per request (e.g. 256KiB, 1MiB)")
      ->transform(ByteSize(1, kMaxChunkBytes))
      ->default_str("1MiB");
  command->add_flag("--model", options->model_resource, "the file is a model resource");
  command->callback([=] {
    context->action = [=] {
      if (options->name.empty()) {
        options->name = std::filesystem::path(options->path).filename().string();
      }
      options->progress = StderrIsTerminal();
      DeviceSession session(context->options);
      if (const int opened = session.Open(); opened != kExitOk) return opened;
      UploadSummary summary;
      if (const int code = UploadFile(&session, context->options, *options, &summary);
          code != kExitOk) {
        return code;
      }
      if (context->options.json) {
        std::cout << nlohmann::ordered_json{{"filename", options->name},
                                            {"bytes", summary.bytes},
                                            {"chunks", summary.chunks},
                                            {"modelresource", options->model_resource},
                                            {"sha256", summary.sha256_hex}}
                         // A file name need not be UTF-8.
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << '\n';
      } else {
        std::cout << "uploaded " << options->name << ": " << summary.bytes << " bytes in "
                  << summary.chunks << (summary.chunks == 1 ? " chunk" : " chunks")
                  << ", sha256 " << summary.sha256_hex << '\n';
      }
      return kExitOk;
    };
  });
}

}  // namespace tessadon::cli
