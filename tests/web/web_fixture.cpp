/*
 * Fills a report store whose contents a test knows exactly, and describes those contents as JSON.
 * Reports from a fixed plan first go in through ReportDb; then the same SQLite file is opened
 * directly, to move receive times back and to read each final time and image digest. Both passes
 * record what they learn in a FilledStore, the expected values for the tests and the input of the
 * JSON. The passes match plan and reports by index, so both must go through the plan in the same
 * order.
 */
#include "web_fixture.h"

#include <nlohmann/json.hpp>

#include "cli/store/sql/sql_store.h"
#include "cli/store/sql/sqlite_connection.h"

namespace tessadon_test {

namespace hisi = ::com::quorvel::tessadon::hisi;
using tessadon::cli::ReportDb;
using tessadon::cli::SqlParam;
using tessadon::cli::SqlRow;

// Writes 54 bytes of headers and then the rows. The bytes depend on the arguments alone, so a test
// can build the same picture again and compare it with what a server returns.
std::string MakeBmp(int width, int height, unsigned char red, unsigned char green,
                    unsigned char blue) {
  // BMP rows are padded to a multiple of four bytes: a width of 33 needs 99 bytes and takes 100,
  // while 640 needs 1920 and takes no padding.
  const std::uint32_t row = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
  const std::uint32_t pixels = row * static_cast<std::uint32_t>(height);
  std::string bmp;
  // Appends the lowest byte first, as BMP wants on any machine: 640 in four bytes becomes 80 02 00
  // 00 in hexadecimal.
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  bmp += "BM";
  // The whole file's size: 14 bytes of file header, 40 of info header, then the pixels. The 54
  // written below is where the pixels start.
  put(54 + pixels, 4);
  put(0, 4);
  put(54, 4);
  put(40, 4);
  put(static_cast<std::uint32_t>(width), 4);
  // A positive height means that the rows run from the bottom up, which does not show in a picture
  // of one colour.
  put(static_cast<std::uint32_t>(height), 4);
  put(1, 2);
  put(24, 2);
  put(0, 4);
  put(pixels, 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  for (int y = 0; y < height; ++y) {
    std::string line;
    for (int x = 0; x < width; ++x) {
      // BMP stores a pixel as blue, green, red, the reverse of the parameter order.
      line.push_back(static_cast<char>(blue));
      line.push_back(static_cast<char>(green));
      line.push_back(static_cast<char>(red));
    }
    line.resize(row, '\0');
    bmp += line;
  }
  return bmp;
}

namespace {

// One report before it is stored. The colour goes to every plate of the report, and hours_ago is
// applied only after storing.
struct Planned {
  std::string peer;
  std::int64_t hours_ago;
  std::vector<FilledPlate> plates;
  std::string colour = "yellow";
};

// Tests pick reports by index, 0 for the plain plates and 1 for the hostile ones, and expect the
// AB plates in an order that follows from this one. Reordering the entries breaks them.
std::vector<Planned> Plan() {
  const std::string sixty_four(64, 'W');
  std::vector<Planned> plan = {
      {"ipv4:192.0.2.10:40000", 0, {{"AB123CD", 100, 150, 300, 210}, {"ZX987", 400, 40, 520, 90}}},
      {"ipv4:192.0.2.10:40001", 0, {{kHostilePlate, 50, 60, 250, 120}}, kHostileColour},
      {"ipv4:192.0.2.10:40002", 0, {{sixty_four, 20, 280, 620, 340}}},
      {"ipv4:192.0.2.10:40003", 1, {{"AB124CD", 10, 10, 100, 50}, {"AB125CD", 110, 10, 200, 50},
                                    {"AB126CD", 210, 10, 300, 50}}},
      {"ipv4:192.0.2.10:40004", 3, {{"AB127CD", 10, 10, 100, 50}}},
      {kHostileCamera, 0, {{"CAM1", 10, 10, 90, 40}}},
  };
  return plan;
}

}  // namespace

// When this returns false, filled may already hold some of the reports, so the caller should not
// use it.
bool FillWebStore(const std::filesystem::path& dir, FilledStore* filled, std::string* error) {
  const std::string path = (dir / "reports.db").string();
  tessadon::cli::ReportDbOptions options;
  options.out_dir = dir;
  filled->store = "sqlite:" + path;
  std::unique_ptr<ReportDb> db = ReportDb::Open(filled->store, options, error);
  if (db == nullptr) return false;
  const std::vector<Planned> plan = Plan();
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Planned& planned = plan[i];
    hisi::PlateInfoRequest report;
    // Each picture of its own colour: its own digest.
    report.set_imagebuffer(MakeBmp(kPictureWidth, kPictureHeight, static_cast<unsigned char>(40 * i),
                                   90, 160));
    for (const FilledPlate& plate : planned.plates) {
      hisi::BasicPlateInfo* info = report.add_plateinfos();
      info->set_plateno(plate.plate);
      info->set_platenobytes(plate.plate);
      info->set_platecolorname(planned.colour);
      info->set_xmin(static_cast<float>(plate.xmin));
      info->set_ymin(static_cast<float>(plate.ymin));
      info->set_xmax(static_cast<float>(plate.xmax));
      info->set_ymax(static_cast<float>(plate.ymax));
      info->set_confidence(0.9f);
    }
    tessadon::cli::StoredReport stored;
    if (!db->Store(report, planned.peer, &stored, error)) return false;
    FilledReport made;
    made.id = static_cast<std::int64_t>(stored.seq);
    made.camera = tessadon::cli::CameraOfPeer(planned.peer);
    made.plates = planned.plates;
    filled->reports.push_back(made);
  }
  // Closes the store before a second connection opens the same file.
  db.reset();
  // Reads of earlier hours: their times moved back.
  std::unique_ptr<tessadon::cli::SqlConnection> sql = tessadon::cli::OpenSqlite(path, false, error);
  if (sql == nullptr) return false;
  // The first pass added one report for each plan entry or returned, so index i means the same
  // report in both lists.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    FilledReport& made = filled->reports[i];
    std::vector<SqlRow> rows;
    // The time is read back after the update, so received_at is what the store now holds. Three
    // hours ago subtracts 3 * 3600 = 10800 seconds.
    if (!sql->Exec("UPDATE reports SET received_at = received_at - $1 WHERE id = $2",
                   {SqlParam::Int(plan[i].hours_ago * 3600), SqlParam::Int(made.id)}, nullptr,
                   error) ||
        !sql->Exec("SELECT received_at, image_sha256 FROM reports WHERE id = $1",
                   {SqlParam::Int(made.id)}, &rows, error) ||
        rows.empty()) {
      return false;
    }
    made.received_at = tessadon::cli::AsInt(rows[0][0]);
    made.image_sha256 = rows[0][1].value_or("");
    if (made.camera == kCamera) {
      // The key is the start of the hour: 1797797919 is 1119 seconds into its hour and gives
      // 1797796800. Plates are counted, not reports, so a report with three plates adds 3.
      filled->camera_hours[made.received_at - made.received_at % 3600] +=
          static_cast<std::int64_t>(made.plates.size());
    }
  }
  return true;
}

// The library's dump throws on strings that are not UTF-8, so plates and camera names added to the
// plan have to be valid UTF-8.
std::string FilledStoreJson(const FilledStore& filled) {
  nlohmann::json reports = nlohmann::json::array();
  for (const FilledReport& report : filled.reports) {
    nlohmann::json plates = nlohmann::json::array();
    for (const FilledPlate& plate : report.plates) {
      plates.push_back({{"plateno", plate.plate},
                        {"xmin", plate.xmin},
                        {"ymin", plate.ymin},
                        {"xmax", plate.xmax},
                        {"ymax", plate.ymax}});
    }
    reports.push_back({{"report", report.id},
                       {"received_at", report.received_at},
                       {"camera", report.camera},
                       {"image_sha256", report.image_sha256},
                       {"plates", plates}});
  }
  nlohmann::json hours = nlohmann::json::object();
  // JSON object keys are strings, so the hour's seconds become decimal text.
  for (const auto& [hour, plates] : filled.camera_hours) hours[std::to_string(hour)] = plates;
  return nlohmann::json({{"store", filled.store},
                         {"width", kPictureWidth},
                         {"height", kPictureHeight},
                         {"camera", kCamera},
                         {"hostile_plate", kHostilePlate},
                         {"hostile_camera", kHostileCamera},
                         {"camera_hours", hours},
                         {"reports", reports}})
      .dump(2);
}

}  // namespace tessadon_test
