// The read-only lookups behind `reports serve`: a report with its plates'
// boxes, an image by its digest, and a camera's reads per hour.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/store/sql/sql_store.h"
#include "common/crypto/sha256.h"

namespace tessadon::cli {

namespace {

// Larger files are no picture a camera sent.
constexpr off_t kMostImageBytes = 64 << 20;

// The regular file at `path`, its last component never followed when it is
// a link.
bool ReadImageFile(const std::string& path, std::string* bytes, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMostImageBytes;
  if (ok) {
    bytes->resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (ok && got < bytes->size()) {
      const ssize_t n = ::read(fd, bytes->data() + got, bytes->size() - got);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!ok) *error = "cannot read the image file " + path;
  return ok;
}

}  // namespace

bool ReportDb::ReadReport(std::int64_t id, ReportView* report, bool* found, std::string* error) {
  std::unique_ptr<SqlConnection> connection = Acquire(error);
  if (connection == nullptr) return false;
  std::vector<SqlRow> reports, plates;
  const std::vector<SqlParam> by_id = {SqlParam::Int(id)};
  const bool ok =
      connection->Exec("SELECT id, received_at, camera, digest, image_sha256 FROM reports "
                       "WHERE id = $1",
                       by_id, &reports, error) &&
      connection->Exec("SELECT position, plate_no, colour, box_xmin, box_ymin, box_xmax, "
                       "box_ymax, confidence, image_sha256 FROM plates WHERE report_id = $1 "
                       "ORDER BY position",
                       by_id, &plates, error);
  Release(ok ? std::move(connection) : nullptr);
  if (!ok) return false;
  *found = !reports.empty();
  if (!*found) return true;
  const SqlRow& row = reports[0];
  *report = ReportView{AsInt(row[0]), AsInt(row[1]), row[2].value_or(""), row[3].value_or(""),
                       row[4].value_or(""), {}};
  for (const SqlRow& plate : plates) {
    report->plates.push_back({AsInt(plate[0]), plate[1].value_or(""), plate[2].value_or(""),
                              AsReal(plate[3]), AsReal(plate[4]), AsReal(plate[5]),
                              AsReal(plate[6]), AsReal(plate[7]), plate[8].value_or("")});
  }
  return true;
}

bool ReportDb::ReadImage(const std::string& sha256, std::string* bytes, bool* found,
                         std::string* error) {
  std::unique_ptr<SqlConnection> connection = Acquire(error);
  if (connection == nullptr) return false;
  const std::vector<SqlParam> by_sha = {SqlParam::Text(sha256)};
  std::vector<SqlRow> kept, paths;
  const bool ok =
      connection->Exec("SELECT data FROM images WHERE sha256 = $1", by_sha, &kept, error) &&
      (!kept.empty() ||
       connection->Exec("SELECT image_path FROM reports WHERE image_sha256 = $1 AND image_path "
                        "IS NOT NULL UNION ALL SELECT image_path FROM plates WHERE image_sha256 "
                        "= $1 AND image_path IS NOT NULL LIMIT 4",
                        by_sha, &paths, error));
  Release(ok ? std::move(connection) : nullptr);
  if (!ok) return false;
  *found = false;
  if (!kept.empty() && kept[0][0]) {
    *bytes = *kept[0][0];
    *found = true;
    return true;
  }
  // A report pruned meanwhile, or a file removed by hand, is no image.
  for (const SqlRow& row : paths) {
    std::string ignored;
    if (row[0] && ReadImageFile(*row[0], bytes, &ignored) &&
        tools::ToHex(tools::DigestBytes(tools::Sha256(*bytes))) == sha256) {
      *found = true;
      return true;
    }
  }
  bytes->clear();
  return true;
}

bool ReportDb::CameraHours(const std::string& camera, std::int64_t since,
                           std::vector<HourCount>* hours, std::string* error) {
  std::unique_ptr<SqlConnection> connection = Acquire(error);
  if (connection == nullptr) return false;
  std::vector<SqlRow> rows;
  const bool ok = connection->Exec(
      "SELECT received_at - received_at % 3600, SUM(plate_count) FROM reports "
      "WHERE camera = $1 AND received_at >= $2 GROUP BY 1 ORDER BY 1",
      {SqlParam::Text(camera), SqlParam::Int(since)}, &rows, error);
  Release(ok ? std::move(connection) : nullptr);
  for (const SqlRow& row : rows) hours->push_back({AsInt(row[0]), AsInt(row[1])});
  return ok;
}

bool ReportDb::LatestPlates(const std::string& camera, std::int64_t limit,
                            std::vector<PlateMatch>* matches, std::string* error) {
  std::unique_ptr<SqlConnection> connection = Acquire(error);
  if (connection == nullptr) return false;
  std::vector<SqlRow> rows;
  const bool ok = connection->Exec(
      "SELECT r.id, r.received_at, r.camera, p.plate_no, p.colour, p.confidence, "
      "COALESCE(p.image_path, r.image_path), COALESCE(p.image_sha256, r.image_sha256) "
      "FROM plates p JOIN reports r ON r.id = p.report_id WHERE r.camera = $1 "
      "ORDER BY r.received_at DESC, r.id DESC, p.position LIMIT $2",
      {SqlParam::Text(camera), SqlParam::Int(limit)}, &rows, error);
  Release(ok ? std::move(connection) : nullptr);
  for (const SqlRow& row : rows) {
    matches->push_back({AsInt(row[0]), AsInt(row[1]), row[2].value_or(""), row[3].value_or(""),
                        row[4].value_or(""), AsReal(row[5]), row[6].value_or(""),
                        row[7].value_or("")});
  }
  return ok;
}

}  // namespace tessadon::cli
