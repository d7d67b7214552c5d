// The plate-report listener on a destination that fills up: it must answer
// FAILURE for what it cannot store, keep serving, and keep every report it
// answered SUCCESS for, whole. The file-size limit (RLIMIT_FSIZE) makes the
// disk full without root; the listener itself must not die of the SIGXFSZ
// that comes with it, so the test gives it that signal's default action.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "child_process.h"
#include "gens/devmgt.grpc.pb.h"

namespace tessadon_test {
namespace {

namespace fs = std::filesystem;
namespace hisi = ::com::quorvel::tessadon::hisi;

constexpr int kFileSizeLimit = 16 * 1024;
constexpr int kImageBytes = 1024;

std::string ImageOf(int n) {
  std::string image = "\xFF\xD8\xFF\xE0 report " + std::to_string(n) + " ";
  image.resize(kImageBytes, static_cast<char>('a' + n % 26));
  return image;
}

hisi::PlateInfoRequest ReportOf(int n, int image_bytes = kImageBytes) {
  hisi::PlateInfoRequest report;
  report.set_imagebuffer(ImageOf(n).substr(0, std::min(image_bytes, kImageBytes)));
  if (image_bytes > kImageBytes) report.mutable_imagebuffer()->resize(image_bytes, 'z');
  hisi::BasicPlateInfo* plate = report.add_plateinfos();
  plate->set_plateno("P" + std::to_string(n));
  plate->set_platenobytes(plate->plateno());
  plate->set_platecolorname("blue");
  plate->set_xmin(1);
  plate->set_ymin(2);
  plate->set_xmax(30);
  plate->set_ymax(40);
  plate->set_confidence(0.9f);
  return report;
}

TEST(ListenerFullDiskTest, AnswersFailureWhenFullAndKeepsEveryAcknowledgedReport) {
  TempDir dir;
  const fs::path out = dir.path() / "reports";
  const fs::path ready = dir.path() / "ready";
  // An ignored signal stays ignored across exec; a default one is default.
  ::signal(SIGXFSZ, SIG_DFL);
  ChildProcess listener(
      {"/bin/sh", "-c",
       "exec prlimit --fsize=" + std::to_string(kFileSizeLimit) + " \"$0\" \"$@\"",
       TESSADON_CLI_PATH, "listen", "--listen", "127.0.0.1:0", "--store", "jsonl", "--out",
       out.string(),
       "--ready-file", ready.string()});
  const std::string address = WaitForFile(ready, std::chrono::seconds(60));
  ASSERT_NE(address, "") << listener.Stderr();
  auto stub = hisi::DeviceCommunication::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));

  auto post = [&](const hisi::PlateInfoRequest& report) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    hisi::StatusResponse response;
    const grpc::Status status = stub->post_plate_info(&context, report, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return status.ok() && response.status() == hisi::SUCCESS;
  };

  std::set<std::string> acknowledged;
  int failures = 0;
  for (int n = 0; n < 500 && failures < 5; ++n) {
    if (post(ReportOf(n))) {
      EXPECT_EQ(failures, 0) << "report " << n << " stored after the disk was full";
      acknowledged.insert("P" + std::to_string(n));
    } else {
      ++failures;
    }
  }
  ASSERT_GT(acknowledged.size(), 0u);
  ASSERT_EQ(failures, 5) << "the destination never filled up";
  // An image larger than any file may be refused alone, too.
  EXPECT_FALSE(post(ReportOf(1000, 2 * kFileSizeLimit)));

  ChildResult ended;
  ASSERT_TRUE(listener.Signal(SIGTERM));
  ASSERT_TRUE(listener.Wait(std::chrono::seconds(30), &ended));
  EXPECT_EQ(ended.exit_code, 0) << ended.err;

  // Every line whole, one per acknowledged report, with its image intact.
  std::ifstream log(out / "reports.jsonl");
  std::set<std::string> stored, images;
  std::string line;
  while (std::getline(log, line)) {
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << "torn line: " << line;
    const std::string plateno = entry["plateinfos"][0].value("plateno", "");
    EXPECT_TRUE(stored.insert(plateno).second) << plateno << " stored twice";
    const fs::path image = entry.value("image", "");
    images.insert(image.filename().string());
    EXPECT_EQ(ReadWholeFile(image), ImageOf(std::stoi(plateno.substr(1)))) << image;
  }
  EXPECT_EQ(stored, acknowledged);
  // Nothing of a refused report is left behind.
  for (const fs::directory_entry& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (name != "reports.jsonl") {
      EXPECT_TRUE(images.count(name)) << "leftover " << name;
    }
  }
}

}  // namespace
}  // namespace tessadon_test
