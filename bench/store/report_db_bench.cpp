// Ingest into the report database against the floor of durable storage:
// appending the same report bytes to one file with an fsync each. Both in
// one run, in one temporary folder, so the ratio is what counts.
//
//   report_db_bench [--benchmark_...]
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/report_db.h"

namespace {

namespace fs = std::filesystem;
namespace hisi = com::quorvel::tessadon::hisi;

fs::path TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/report-db-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A report of two plates; every one distinct (a repeat would cost nothing).
hisi::PlateInfoRequest Report(std::int64_t n, std::size_t image_bytes) {
  hisi::PlateInfoRequest report;
  std::string image(image_bytes, '\0');
  if (image_bytes > 0) image.replace(0, 3, "\xFF\xD8\xFF");
  const std::string tag = std::to_string(n);
  if (image_bytes > 16) image.replace(8, tag.size(), tag);
  report.set_imagebuffer(image);
  for (int i = 0; i < 2; ++i) {
    hisi::BasicPlateInfo* plate = report.add_plateinfos();
    plate->set_plateno("AB-" + tag + "-" + std::to_string(i));
    plate->set_platenobytes(plate->plateno());
    plate->set_platecolorname("blue");
    plate->set_xmin(10);
    plate->set_ymin(20);
    plate->set_xmax(110);
    plate->set_ymax(50);
    plate->set_confidence(0.9f);
  }
  return report;
}

void SqliteIngest(benchmark::State& state) {
  const fs::path dir = TempFolder();
  std::string error;
  std::unique_ptr<tessadon::cli::ReportDb> db = tessadon::cli::ReportDb::Open(
      "sqlite:" + (dir / "reports.db").string(), {dir, state.range(1) != 0, true}, &error);
  if (db == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    std::string line;
    bool repeat = false;
    if (!db->Store(Report(++n, static_cast<std::size_t>(state.range(0))), "ipv4:127.0.0.1:1",
                   &line, &repeat, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  db.reset();
  fs::remove_all(dir);
}

void AppendWithFsync(benchmark::State& state) {
  const fs::path dir = TempFolder();
  const int fd = ::open((dir / "reports.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string bytes = Report(++n, static_cast<std::size_t>(state.range(0))).SerializeAsString();
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  fs::remove_all(dir);
}

// Image bytes (0: plates only; 64 KiB: a camera's JPEG), and whether the
// image is kept in the database rather than as a file.
BENCHMARK(SqliteIngest)
    ->Args({0, 0})
    ->Args({64 << 10, 0})
    ->Args({64 << 10, 1})
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK(AppendWithFsync)->Arg(0)->Arg(64 << 10)->MinTime(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
