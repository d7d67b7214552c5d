// upgrade FILE: a firmware or model file sent to the device in chunks.
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/app/commands.h"
#include "cli/core/exit_codes.h"
#include "cli/app/option_helpers.h"
#include "cli/core/output.h"
#include "cli/core/progress_bar.h"
#include "cli/device/uploader.h"
#include "common/crypto/sha256.h"

namespace tessadon::cli {

namespace {

// One request must stay well under the receiver's 64 MiB default.
constexpr std::uint64_t kMaxChunkBytes = 32ull << 20;

// The size and SHA-256 of the file as it is on disk, read once for all the
// targets; each target's acknowledged bytes must match them.
class LocalFileDigest {
 public:
  int Check(const Output& out, const std::string& path, const UploadSummary& acknowledged) {
    std::call_once(once_, [&] {
      tools::Sha256Stream digest;
      std::ifstream in(path, std::ios::binary);
      std::string block(1 << 20, '\0');
      while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        digest.Update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
        bytes_ += static_cast<std::uint64_t>(in.gcount());
      }
      readable_ = !in.bad();
      sha256_hex_ = tools::ToHex(tools::DigestBytes(digest.Finish()));
    });
    if (!readable_) {
      return out.Fail(kExitLocalError, "cannot read " + path + " to check the upload");
    }
    if (acknowledged.bytes != bytes_ || acknowledged.sha256_hex != sha256_hex_) {
      return out.Fail(kExitDeviceFailure,
                      "the device acknowledged " + std::to_string(acknowledged.bytes) +
                          " bytes with SHA-256 " + acknowledged.sha256_hex + ", but " + path +
                          " has " + std::to_string(bytes_) + " bytes with SHA-256 " + sha256_hex_ +
                          " (did the file change during the upload?)");
    }
    return kExitOk;
  }

 private:
  std::once_flag once_;
  bool readable_ = false;
  std::uint64_t bytes_ = 0;
  std::string sha256_hex_;
};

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
  // A fleet run checks every target's file against one reading of the file.
  auto local_file = std::make_shared<LocalFileDigest>();
  command->callback([=] {
    context->action = [=](const CommandRun& run) {
      const GlobalOptions& global = run.options;
      UploadOptions target_options = *options;
      if (target_options.name.empty()) {
        target_options.name = std::filesystem::path(target_options.path).filename().string();
      }
      target_options.progress = StderrIsTerminal() && !run.out.captured();
      DeviceSession session(run);
      if (const int opened = session.Open(); opened != kExitOk) return opened;
      UploadSummary summary;
      if (const int code = UploadFile(&session, run, target_options, &summary); code != kExitOk) {
        return code;
      }
      if (!global.target_name.empty()) {
        if (const int checked = local_file->Check(run.out, target_options.path, summary);
            checked != kExitOk) {
          return checked;
        }
      }
      if (global.json) {
        run.out.out() << nlohmann::ordered_json{{"filename", target_options.name},
                                                {"bytes", summary.bytes},
                                                {"chunks", summary.chunks},
                                                {"modelresource", target_options.model_resource},
                                                {"sha256", summary.sha256_hex}}
                             // A file name need not be UTF-8.
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                      << '\n';
      } else {
        run.out.out() << "uploaded " << target_options.name << ": " << summary.bytes << " bytes in "
                      << summary.chunks << (summary.chunks == 1 ? " chunk" : " chunks")
                      << ", sha256 " << summary.sha256_hex << '\n';
      }
      return kExitOk;
    };
  });
}

}  // namespace tessadon::cli
