#include "cli/store/sql/sql_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "cli/store/sql/postgres_connection.h"
#include "cli/store/sql/sqlite_connection.h"
#include "cli/store/report_line.h"
#include "cli/store/sql/report_schema.h"
#include "common/fs/file_io.h"
#include "common/crypto/sha256.h"
#include "common/image/image_type.h"
#include "common/text/utc_time.h"

namespace tessadon::cli {

namespace fs = std::filesystem;
namespace hisi = com::quorvel::tessadon::hisi;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kPostgresConnections = 8;
// Threads that sync a batch's image folders.
constexpr std::size_t kSyncThreads = 16;
// A caller held back by the test seam is let go after this long.
constexpr auto kLongestHold = std::chrono::seconds(10);
constexpr std::int64_t kExportPage = 500;
// How often a wait looks whether its caller gave up: gRPC tells a handler
// of a hung-up camera only when asked.
constexpr auto kGiveUpPoll = std::chrono::milliseconds(50);
// A batch stored again report by report waits this long for each row lock
// (PostgreSQL): a lock held longer is another receiver's that stalled, and
// the report it guards is refused rather than holding up the rest.
constexpr int kRetryLockTimeoutMs = 100;

constexpr const char* kReportInto =
    "INSERT INTO reports (received_at, peer, camera, digest, image_bytes, image_sha256, "
    "image_path, plate_count)";
constexpr std::size_t kReportColumnCount = 8;
constexpr const char* kPlateInto =
    "INSERT INTO plates (report_id, position, plate_no, plate_no_bytes, colour, box_xmin, box_ymin, "
    "box_xmax, box_ymax, confidence, speed_value, speed_limit, speed_status, direction, plate_type, "
    "anchor_box_no, peer_num, plate_seq, has_image, image_sha256, image_path)";
constexpr std::size_t kPlateColumnCount = 21;
constexpr const char* kImageInto = "INSERT INTO images (sha256, data)";
constexpr const char* kImageConflict = " ON CONFLICT (sha256) DO NOTHING";
// Rows of one multi-row statement at most: far below the engines' bounds on
// parameters (SQLite 32766, PostgreSQL 65535).
constexpr std::size_t kRowsPerStatement = 128;
static_assert(kRowsPerStatement * kPlateColumnCount <= 32766, "too many parameters");
constexpr const char* kPlateColumns =
    "report_id, position, plate_no, plate_no_bytes, colour, box_xmin, box_ymin, box_xmax, box_ymax, "
    "confidence, speed_value, speed_limit, speed_status, direction, plate_type, anchor_box_no, "
    "peer_num, plate_seq, has_image, image_path";

std::string HexDigest(const std::string& data) {
  return tools::ToHex(tools::DigestBytes(tools::Sha256(data)));
}

// Text as the engines take it: PostgreSQL refuses bytes that are not UTF-8
// and NUL, which a camera may well send: U+FFFD and ? take their place.
std::string StorableText(const std::string& text) {
  std::string valid = ordered_json(text).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  valid = ordered_json::parse(valid).get<std::string>();
  for (char& c : valid) {
    if (c == '\0') c = '?';
  }
  return valid;
}

SqlParam OptionalText(const std::string& text) {
  return text.empty() ? SqlParam::Null() : SqlParam::Text(text);
}

// NaN is kept: SQLite would store it as NULL, which reads back as NaN.
SqlParam Real(float value) { return SqlParam::Real(static_cast<double>(value)); }

float RealOf(const SqlValue& value) {
  return value ? static_cast<float>(AsReal(value)) : std::nanf("");
}

// An exported report no longer holds its image: its line gives the size the
// image had.
std::string WithImageBytes(const std::string& line, std::uint64_t image_bytes) {
  ordered_json json = ordered_json::parse(line, nullptr, false);
  if (json.is_discarded()) return line;
  json["image_bytes"] = image_bytes;
  return json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

hisi::BasicPlateInfo PlateOfRow(const SqlRow& row, std::string* image_path) {
  // Columns as in kPlateColumns.
  hisi::BasicPlateInfo plate;
  plate.set_plateno(row[2].value_or(""));
  plate.set_platenobytes(row[3].value_or(""));
  plate.set_platecolorname(row[4].value_or(""));
  plate.set_xmin(RealOf(row[5]));
  plate.set_ymin(RealOf(row[6]));
  plate.set_xmax(RealOf(row[7]));
  plate.set_ymax(RealOf(row[8]));
  plate.set_confidence(RealOf(row[9]));
  if (row[10] && row[11] && row[12]) {
    plate.mutable_speed()->set_value(static_cast<std::int32_t>(AsInt(row[10])));
    plate.mutable_speed()->set_limitation(static_cast<std::int32_t>(AsInt(row[11])));
    plate.mutable_speed()->set_status(static_cast<std::int32_t>(AsInt(row[12])));
  }
  if (row[13]) plate.set_direction(static_cast<std::int32_t>(AsInt(row[13])));
  if (row[14]) plate.set_platetype(static_cast<std::int32_t>(AsInt(row[14])));
  if (row[15]) plate.set_anchorboxno(static_cast<std::int32_t>(AsInt(row[15])));
  if (row[16]) plate.set_peernum(static_cast<std::int32_t>(AsInt(row[16])));
  if (row[17]) plate.set_seq(static_cast<std::int32_t>(AsInt(row[17])));
  if (AsInt(row[18]) != 0) plate.set_imagebuffer("");
  *image_path = row[19].value_or("");
  return plate;
}

// The value of a prefix query in the engine's pattern syntax, its own
// wildcards escaped.
std::string PrefixPattern(const std::string& prefix, SqlDialect dialect) {
  std::string pattern;
  for (char c : prefix) {
    if (dialect == SqlDialect::kSqlite && (c == '*' || c == '?' || c == '[')) {
      pattern += std::string("[") + c + "]";
    } else if (dialect == SqlDialect::kPostgres && (c == '%' || c == '_' || c == '\\')) {
      pattern += std::string("\\") + c;
    } else {
      pattern += c;
    }
  }
  return pattern + (dialect == SqlDialect::kSqlite ? "*" : "%");
}

// A row of `reports`, in kReportInto's columns.
void AddReportRow(const hisi::PlateInfoRequest& report, const std::string& peer,
                  const std::string& digest, std::int64_t received, const std::string& image_sha,
                  const std::string& image_path, std::vector<SqlParam>* params) {
  params->insert(params->end(),
                 {SqlParam::Int(received), SqlParam::Text(StorableText(peer)),
                  SqlParam::Text(StorableText(CameraOfPeer(peer))), SqlParam::Text(digest),
                  SqlParam::Int(static_cast<std::int64_t>(report.imagebuffer().size())),
                  OptionalText(image_sha), OptionalText(image_path),
                  SqlParam::Int(report.plateinfos_size())});
}

// A row of `plates`, in kPlateInto's columns.
void AddPlateRow(const hisi::BasicPlateInfo& plate, std::int64_t report_id, int position,
                 const std::string& image_sha, const std::string& image_path,
                 std::vector<SqlParam>* params) {
  auto optional_int = [](bool has, std::int32_t value) {
    return has ? SqlParam::Int(value) : SqlParam::Null();
  };
  params->insert(
      params->end(),
      {SqlParam::Int(report_id), SqlParam::Int(position),
       SqlParam::Text(StorableText(plate.plateno())), SqlParam::Blob(plate.platenobytes()),
       SqlParam::Text(StorableText(plate.platecolorname())), Real(plate.xmin()),
       Real(plate.ymin()), Real(plate.xmax()), Real(plate.ymax()), Real(plate.confidence()),
       optional_int(plate.has_speed(), plate.speed().value()),
       optional_int(plate.has_speed(), plate.speed().limitation()),
       optional_int(plate.has_speed(), plate.speed().status()),
       optional_int(plate.has_direction(), plate.direction()),
       optional_int(plate.has_platetype(), plate.platetype()),
       optional_int(plate.has_anchorboxno(), plate.anchorboxno()),
       optional_int(plate.has_peernum(), plate.peernum()),
       optional_int(plate.has_seq(), plate.seq()), SqlParam::Int(plate.has_imagebuffer() ? 1 : 0),
       OptionalText(image_sha), OptionalText(image_path)});
}

// "HEAD VALUES ($1, ...), (...)": `rows` rows of `columns` parameters.
std::string Values(const char* head, std::size_t columns, std::size_t rows) {
  std::string sql = std::string(head) + " VALUES ";
  std::size_t n = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    sql += row == 0 ? "(" : ", (";
    for (std::size_t c = 0; c < columns; ++c) sql += (c == 0 ? "$" : ", $") + std::to_string(++n);
    sql += ")";
  }
  return sql;
}

// "$FIRST, ..., $LAST" for `count` parameters.
std::string ParameterList(std::size_t count) {
  std::string list;
  for (std::size_t n = 1; n <= count; ++n) list += (n == 1 ? "$" : ", $") + std::to_string(n);
  return list;
}

// The rows of the next statement of a multi-row insert, of `left` to go.
// SQLite keeps every statement text it prepared: there the counts are powers
// of two, a few texts for all batch sizes. PostgreSQL prepares none and
// takes each round trip saved.
std::size_t NextRows(std::size_t left, SqlDialect dialect) {
  std::size_t rows = std::min(left, kRowsPerStatement);
  if (dialect == SqlDialect::kSqlite) {
    while ((rows & (rows - 1)) != 0) rows &= rows - 1;
  }
  return rows;
}

bool IsPostgres(const std::string& store) {
  return store.rfind("postgresql://", 0) == 0 || store.rfind("postgres://", 0) == 0;
}

}  // namespace

std::int64_t AsInt(const SqlValue& value, std::int64_t if_null) {
  if (!value) return if_null;
  return std::strtoll(value->c_str(), nullptr, 10);
}

double AsReal(const SqlValue& value) {
  if (!value) return std::nan("");
  return std::strtod(value->c_str(), nullptr);
}

std::string CameraOfPeer(const std::string& peer) {
  const std::size_t scheme = peer.find(':');
  if (scheme == std::string::npos) return peer;
  const std::string kind = peer.substr(0, scheme);
  if (kind != "ipv4" && kind != "ipv6") return peer;
  std::string host = peer.substr(scheme + 1);
  const std::size_t port = host.rfind(':');
  if (port != std::string::npos) host.erase(port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::string RedactStore(const std::string& store) {
  std::string text = store;
  const std::size_t scheme = text.find("://");
  if (scheme != std::string::npos) {
    // scheme://user:password@host...
    const std::size_t authority = scheme + 3;
    const std::size_t at = text.find('@', authority);
    const std::size_t colon = text.find(':', authority);
    if (at != std::string::npos && colon != std::string::npos && colon < at) {
      text.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... among the query parameters.
  for (std::size_t at = text.find("password="); at != std::string::npos;
       at = text.find("password=", at + 1)) {
    const std::size_t start = at + 9;
    const std::size_t end = text.find_first_of("& ", start);
    text.replace(start, (end == std::string::npos ? text.size() : end) - start, "***");
  }
  return text;
}

struct ReportDb::Pending {
  const hisi::PlateInfoRequest* report;
  const std::string* peer;
  const StoreWait* wait;
  std::string digest;
  std::int64_t received = 0;
  SavedImages saved;
  std::vector<std::string> folders;  // of its image files
  // Its image files were left for the batch's sync of the file system.
  bool sync_all = false;
  std::size_t bytes = 0;
  // The outcome, set by the writer before `done`.
  bool done = false;
  bool ok = false;
  // Its rows failed while the rest of its batch was stored.
  bool refused = false;
  bool repeat = false;
  std::int64_t id = 0;
  std::string error;
};

ReportDb::ReportDb(ConnectionFactory factory, std::size_t max_connections, ReportDbOptions options)
    : factory_(std::move(factory)),
      max_connections_(max_connections),
      options_(std::move(options)),
      // Every connection of a pool may commit a batch (PostgreSQL commits
      // them side by side; a query waits for the next free one); with one
      // connection, a second batch has its folders synced meanwhile.
      leaders_(max_connections > 1 ? max_connections : 2) {}

ReportDb::~ReportDb() = default;

std::unique_ptr<ReportDb> ReportDb::Open(const std::string& store, const ReportDbOptions& options,
                                         std::string* error) {
  std::unique_ptr<ReportDb> db;
  if (store.rfind("sqlite:", 0) == 0) {
    const std::string path = store.substr(7);
    if (path.empty()) {
      *error = "the store 'sqlite:' needs a file name (sqlite:PATH)";
      return nullptr;
    }
    const fs::path folder = fs::path(path).parent_path();
    if (options.create) {
      // A folder made for the database is its owner's alone; one that
      // exists is left as it is.
      if (!folder.empty() && !tools::MakeDirectories(folder, 0700, error)) {
        return nullptr;
      }
    } else if (::access(path.c_str(), F_OK) != 0) {
      *error = "no report database at " + path;
      return nullptr;
    }
    const bool create = options.create;
    db = std::make_unique<ReportDb>(
        [path, create](std::string* e) { return OpenSqlite(path, create, e); }, 1, options);
  } else if (IsPostgres(store)) {
    db = std::make_unique<ReportDb>(
        [store](std::string* e) { return OpenPostgres(store, e); }, kPostgresConnections, options);
  } else {
    *error = "unknown store '" + RedactStore(store) +
             "': give sqlite:PATH or postgresql://[USER@]HOST[:PORT]/DATABASE";
    return nullptr;
  }
  std::unique_ptr<SqlConnection> connection = db->Acquire(error);
  if (connection == nullptr || !MigrateReportSchema(connection.get(), error)) return nullptr;
  db->Release(std::move(connection));
  db->destination_ = RedactStore(store);
  return db;
}

namespace {

// Until `wait` is over or `ready` holds, whichever comes first; `ready`'s
// last answer.
template <typename Ready>
bool WaitFor(std::condition_variable* changed, std::unique_lock<std::mutex>* lock,
             const StoreWait& wait, Ready ready) {
  while (!ready()) {
    if (wait.Over()) return false;
    auto until = wait.deadline;
    if (wait.gave_up) until = std::min(until, std::chrono::steady_clock::now() + kGiveUpPoll);
    if (until == std::chrono::steady_clock::time_point::max()) {
      changed->wait(*lock);
    } else {
      changed->wait_until(*lock, until);
    }
  }
  return true;
}

// The wait of a batch: as long as any of its callers waits.
StoreWait LongestWait(const std::vector<const StoreWait*>& waits) {
  StoreWait longest;
  longest.deadline = std::chrono::steady_clock::time_point::min();
  bool all_give_up = true;
  for (const StoreWait* wait : waits) {
    longest.deadline = std::max(longest.deadline, wait->deadline);
    all_give_up = all_give_up && wait->gave_up != nullptr;
  }
  if (all_give_up && !waits.empty()) {
    longest.gave_up = [waits] {
      return std::all_of(waits.begin(), waits.end(),
                         [](const StoreWait* wait) { return wait->gave_up(); });
    };
  }
  return longest;
}

}  // namespace

std::unique_ptr<SqlConnection> ReportDb::Acquire(const StoreWait& wait, std::string* error) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!WaitFor(&released_, &lock, wait,
                 [this] { return !idle_.empty() || open_ < max_connections_; })) {
      *error = "no connection to the store came free before the camera stopped waiting";
      return nullptr;
    }
    if (!idle_.empty()) {
      std::unique_ptr<SqlConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
    ++open_;
  }
  std::unique_ptr<SqlConnection> connection = factory_(error);
  if (connection == nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    released_.notify_one();
  }
  return connection;
}

void ReportDb::Release(std::unique_ptr<SqlConnection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection != nullptr) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  released_.notify_one();
}

bool ReportDb::SaveImage(const std::string& image, bool sync_all, std::string* sha256,
                         std::string* path, std::string* folder, std::string* error) const {
  *sha256 = HexDigest(image);
  path->clear();
  if (options_.images_in_store) return true;
  const tools::PrivateFolder* out = OutFolder(error);
  if (out == nullptr) return false;
  const std::string dir = "images/" + sha256->substr(0, 2);
  const std::string file = dir + "/" + *sha256 + tools::ImageExtension(image);
  *path = fs::absolute(options_.out_dir / file).string();
  // Also a file found in place: its name may be one a batch not yet
  // committed has written.
  *folder = dir;
  tools::FolderEntry entry;
  bool present = false;
  tools::FolderError e;
  if (out->Stat(file, &entry, &present, &e) && present && entry.kind == tools::EntryKind::kFile &&
      entry.size == image.size()) {
    // Already on disk under its digest, unless another file took the name:
    // its bytes must be the image's. A fresh time keeps pruning off it.
    std::string on_disk;
    if (out->ReadFile(file, &on_disk, &present, &e) && present && on_disk == image) {
      out->Touch(file, &e);
      // Its writer may have left it to a sync of the file system that
      // never came (its camera gave up).
      tools::Fd found;
      if (sync_all || (out->OpenFile(file, O_RDONLY, &found, &e) && ::fsync(found.get()) == 0)) {
        return true;
      }
    }
  }
  if (out->MakeFolder("images", &e) && out->MakeFolder(dir, &e) &&
      (sync_all ? out->PlaceFileForSyncAll(file, image, &e) : out->PlaceFile(file, image, &e)))
    return true;
  *error = e.message;
  return false;
}

const tools::PrivateFolder* ReportDb::OutFolder(std::string* error) const {
  // Made for the owner alone when missing, left as it is when it exists;
  // the path given may be a link, nothing below it is followed.
  static const tools::PrivateFolder::Options kOut = {
      true, tools::PrivateFolder::Others::kIgnore, nullptr, true, true, "folder"};
  std::lock_guard<std::mutex> lock(out_mutex_);
  if (out_folder_ != nullptr) return out_folder_.get();
  auto folder = std::make_unique<tools::PrivateFolder>();
  std::vector<std::string> warnings;
  if (!folder->Open(options_.out_dir, kOut, &warnings, error)) return nullptr;
  out_folder_ = std::move(folder);
  return out_folder_.get();
}

bool ReportDb::SaveImages(const hisi::PlateInfoRequest& report, bool sync_all,
                          SavedImages* saved, std::vector<std::string>* folders,
                          std::string* error) const {
  std::string folder;
  if (!report.imagebuffer().empty()) {
    if (!SaveImage(report.imagebuffer(), sync_all, &saved->report_sha, &saved->paths.report, &folder,
                   error)) {
      return false;
    }
    if (!folder.empty()) folders->push_back(folder);
  }
  const auto plates = static_cast<std::size_t>(report.plateinfos_size());
  saved->plate_shas.resize(plates);
  saved->paths.plates.resize(plates);
  for (std::size_t at = 0; at < plates; ++at) {
    const std::string& image = report.plateinfos(static_cast<int>(at)).imagebuffer();
    if (image.empty()) continue;
    folder.clear();
    if (!SaveImage(image, sync_all, &saved->plate_shas[at], &saved->paths.plates[at], &folder, error)) {
      return false;
    }
    if (!folder.empty()) folders->push_back(folder);
  }
  return true;
}

bool ReportDb::InsertReport(SqlConnection* connection, const hisi::PlateInfoRequest& report,
                            const std::string& peer, const std::string& digest,
                            std::int64_t received, const SavedImages& saved, std::int64_t* id,
                            bool* repeat, std::string* error) const {
  static const std::string insert = Values(kReportInto, kReportColumnCount, 1) +
                                    " ON CONFLICT (digest) DO NOTHING RETURNING id";
  std::vector<SqlParam> params;
  AddReportRow(report, peer, digest, received, saved.report_sha, saved.paths.report, &params);
  std::vector<SqlRow> rows;
  if (!connection->Exec(insert, params, &rows, error)) return false;
  *repeat = rows.empty();
  if (*repeat) {
    // Stored before, perhaps by another receiver: its row is the report.
    if (!connection->Exec("SELECT id FROM reports WHERE digest = $1", {SqlParam::Text(digest)},
                          &rows, error)) {
      return false;
    }
  }
  *id = rows.empty() ? 0 : AsInt(rows[0][0]);
  return true;
}

bool ReportDb::KeepImage(SqlConnection* connection, const std::string& sha,
                         const std::string& image, std::string* error) const {
  static const std::string insert = Values(kImageInto, 2, 1) + kImageConflict;
  return !options_.images_in_store || sha.empty() ||
         connection->Exec(insert, {SqlParam::Text(sha), SqlParam::Blob(image)}, nullptr, error);
}

bool ReportDb::InsertPlates(SqlConnection* connection, const hisi::PlateInfoRequest& report,
                            std::int64_t id, const SavedImages& saved, std::string* error) const {
  static const std::string insert = Values(kPlateInto, kPlateColumnCount, 1);
  for (int i = 0; i < report.plateinfos_size(); ++i) {
    const hisi::BasicPlateInfo& plate = report.plateinfos(i);
    const std::size_t at = static_cast<std::size_t>(i);
    std::vector<SqlParam> params;
    AddPlateRow(plate, id, i, saved.plate_shas[at], saved.paths.plates[at], &params);
    if (!KeepImage(connection, saved.plate_shas[at], plate.imagebuffer(), error) ||
        !connection->Exec(insert, params, nullptr, error)) {
      return false;
    }
  }
  return true;
}

bool ReportDb::StoreRows(SqlConnection* connection, const std::vector<Pending*>& ordered,
                         std::string* error) const {
  // Of the copies of a digest (next to each other in digest order) the
  // first is stored; the others name its row.
  std::vector<Pending*> distinct;
  for (Pending* pending : ordered) {
    if (distinct.empty() || distinct.back()->digest != pending->digest) {
      distinct.push_back(pending);
    }
  }
  // RETURNING gives the rows inserted, in no promised order: by digest.
  std::map<std::string, std::int64_t> inserted;
  const SqlDialect dialect = connection->dialect();
  for (std::size_t from = 0, rows = 0; from < distinct.size(); from += rows) {
    rows = NextRows(distinct.size() - from, dialect);
    std::vector<SqlParam> params;
    for (std::size_t i = from; i < from + rows; ++i) {
      const Pending& p = *distinct[i];
      AddReportRow(*p.report, *p.peer, p.digest, p.received, p.saved.report_sha,
                   p.saved.paths.report, &params);
    }
    std::vector<SqlRow> returned;
    if (!connection->Exec(Values(kReportInto, kReportColumnCount, rows) +
                              " ON CONFLICT (digest) DO NOTHING RETURNING id, digest",
                          params, &returned, error)) {
      return false;
    }
    for (const SqlRow& row : returned) inserted[row[1].value_or("")] = AsInt(row[0]);
  }
  // The others were stored before, perhaps by another receiver: their rows
  // are the reports.
  std::vector<SqlParam> before;
  for (const Pending* pending : distinct) {
    if (inserted.count(pending->digest) == 0) before.push_back(SqlParam::Text(pending->digest));
  }
  std::map<std::string, std::int64_t> stored;
  for (std::size_t from = 0, count = 0; from < before.size(); from += count) {
    count = NextRows(before.size() - from, dialect);
    std::vector<SqlRow> rows;
    if (!connection->Exec(
            "SELECT id, digest FROM reports WHERE digest IN (" + ParameterList(count) + ")",
            {before.begin() + static_cast<std::ptrdiff_t>(from),
             before.begin() + static_cast<std::ptrdiff_t>(from + count)},
            &rows, error)) {
      return false;
    }
    for (const SqlRow& row : rows) stored[row[1].value_or("")] = AsInt(row[0]);
  }
  const Pending* first = nullptr;
  for (Pending* pending : ordered) {
    const bool copy = first != nullptr && first->digest == pending->digest;
    if (!copy) first = pending;
    const auto fresh = inserted.find(pending->digest);
    pending->repeat = copy || fresh == inserted.end();
    if (fresh != inserted.end()) {
      pending->id = fresh->second;
    } else {
      const auto found = stored.find(pending->digest);
      pending->id = found == stored.end() ? 0 : found->second;
    }
  }

  // The new reports' plates, and their images when the store keeps them:
  // each image once, in the order of their digests (the same lock order in
  // every writer).
  std::vector<SqlParam> plates;
  std::map<std::string, const std::string*> images;
  for (const Pending* pending : ordered) {
    if (pending->repeat) continue;
    const hisi::PlateInfoRequest& report = *pending->report;
    const SavedImages& saved = pending->saved;
    if (options_.images_in_store && !saved.report_sha.empty()) {
      images.emplace(saved.report_sha, &report.imagebuffer());
    }
    for (int i = 0; i < report.plateinfos_size(); ++i) {
      const std::size_t at = static_cast<std::size_t>(i);
      if (options_.images_in_store && !saved.plate_shas[at].empty()) {
        images.emplace(saved.plate_shas[at], &report.plateinfos(i).imagebuffer());
      }
      AddPlateRow(report.plateinfos(i), pending->id, i, saved.plate_shas[at],
                  saved.paths.plates[at], &plates);
    }
  }
  std::size_t images_left = images.size();
  for (auto image = images.begin(); image != images.end();) {
    const std::size_t rows = NextRows(images_left, dialect);
    images_left -= rows;
    std::vector<SqlParam> params;
    for (std::size_t row = 0; row < rows; ++image, ++row) {
      params.push_back(SqlParam::Text(image->first));
      params.push_back(SqlParam::Blob(*image->second));
    }
    if (!connection->Exec(Values(kImageInto, 2, rows) + kImageConflict, params, nullptr, error)) {
      return false;
    }
  }
  const std::size_t plate_rows = plates.size() / kPlateColumnCount;
  for (std::size_t from = 0, rows = 0; from < plate_rows; from += rows) {
    rows = NextRows(plate_rows - from, dialect);
    const auto begin = plates.begin() + static_cast<std::ptrdiff_t>(from * kPlateColumnCount);
    if (!connection->Exec(Values(kPlateInto, kPlateColumnCount, rows),
                          {std::make_move_iterator(begin),
                           std::make_move_iterator(
                               begin + static_cast<std::ptrdiff_t>(rows * kPlateColumnCount))},
                          nullptr, error)) {
      return false;
    }
  }
  return true;
}

bool ReportDb::Store(const hisi::PlateInfoRequest& report, const std::string& peer,
                     const StoreWait& wait, StoredReport* stored, std::string* error) {
  *stored = StoredReport{};
  Pending pending;
  pending.report = &report;
  pending.peer = &peer;
  pending.wait = &wait;
  pending.digest = HexDigest(report.SerializeAsString());
  pending.received = static_cast<std::int64_t>(std::time(nullptr));
  pending.bytes = report.ByteSizeLong();
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // With other reports on their way the batch syncs the file system once
    // for all their files: one syncfs costs what one fsync does, where the
    // files' own fsyncs each wait for a journal commit. A lone camera's
    // files are synced on their own, leaving other writers' data alone.
    pending.sync_all = arriving_ > 0 || leading_ > 0 || !queue_.empty();
    ++arriving_;
  }
  // The files first, by each caller at once: a committed row never names a
  // file that is not there.
  const bool saved =
      SaveImages(report, pending.sync_all, &pending.saved, &pending.folders, error);
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    --arriving_;
    if (saved) queue_.push_back(&pending);
    queue_changed_.notify_all();
    if (!saved) return false;
    // A caller leads a batch (its own report in it or not) while fewer
    // than leaders_ do; the others wait for theirs. A lone camera's report
    // is stored by its own thread.
    while (!pending.done) {
      if (leading_ < leaders_ && !queue_.empty()) {
        ++leading_;
        const std::vector<Pending*> batch = TakeBatch(&lock);
        lock.unlock();
        if (!batch.empty()) Commit(batch);
        lock.lock();
        for (Pending* done : batch) done->done = true;
        --leading_;
        answered_.notify_all();
      } else if (!WaitFor(&answered_, &lock, wait, [&] {
                   return pending.done || (leading_ < leaders_ && !queue_.empty());
                 })) {
        // Its camera stopped waiting: a report no batch has taken yet is
        // given up (the camera posts it again); one taken is finished.
        const auto queued = std::find(queue_.begin(), queue_.end(), &pending);
        if (queued != queue_.end()) {
          queue_.erase(queued);
          *error = "the camera stopped waiting before the report could be stored";
          return false;
        }
        answered_.wait(lock, [&] { return pending.done; });
      }
    }
  }
  if (!pending.ok) {
    *error = pending.error;
    return false;
  }
  // A repeat is not stored again: its line names the report stored first.
  stored->repeat = pending.repeat;
  stored->sha256_hex = pending.digest;
  stored->seq = static_cast<std::uint64_t>(pending.id);
  stored->images = std::move(pending.saved.paths);
  stored->line = ReportLine(report, stored->seq,
                            ReportDigest{stored->sha256_hex, stored->repeat ? stored->seq : 0},
                            tools::FormatUtcTime(pending.received), peer, stored->images);
  return true;
}

std::vector<ReportDb::Pending*> ReportDb::TakeBatch(std::unique_lock<std::mutex>* lock) {
  if (group_.take) {
    const auto until = std::chrono::steady_clock::now() + kLongestHold;
    while (!queue_.empty() && !group_.take(queue_.size()) &&
           queue_changed_.wait_until(*lock, until) != std::cv_status::timeout) {
    }
  }
  // Reports whose images are still being written will come in a moment:
  // waiting for them briefly saves a commit. With none on the way (a lone
  // camera) nothing waits.
  const auto until = std::chrono::steady_clock::now() + group_.max_wait;
  while (arriving_ > 0 && queue_.size() < group_.max_reports &&
         queue_changed_.wait_until(*lock, until) != std::cv_status::timeout) {
  }
  std::vector<Pending*> batch;
  std::size_t bytes = 0;
  while (!queue_.empty() && batch.size() < std::max<std::size_t>(1, group_.max_reports) &&
         (batch.empty() || bytes + queue_.front()->bytes <= group_.max_bytes)) {
    bytes += queue_.front()->bytes;
    batch.push_back(queue_.front());
    queue_.pop_front();
  }
  return batch;
}

bool ReportDb::StoreRow(SqlConnection* connection, Pending* pending, std::string* error) const {
  const hisi::PlateInfoRequest& report = *pending->report;
  return InsertReport(connection, report, *pending->peer, pending->digest, pending->received,
                      pending->saved, &pending->id, &pending->repeat, error) &&
         (pending->repeat ||
          (KeepImage(connection, pending->saved.report_sha, report.imagebuffer(), error) &&
           InsertPlates(connection, report, pending->id, pending->saved, error)));
}

namespace {

// fsyncs the folders side by side: one after the other, each would wait for
// a journal commit of its own.
bool SyncEach(const tools::PrivateFolder& out, const std::vector<std::string>& folders,
              std::string* error) {
  const std::size_t threads = std::min(folders.size(), kSyncThreads);
  std::vector<tools::FolderError> errors(threads);
  std::vector<std::thread> syncers;
  for (std::size_t t = 1; t < threads; ++t) {
    syncers.emplace_back([&, t] {
      for (std::size_t i = t; i < folders.size() && errors[t].message.empty(); i += threads) {
        out.Sync(folders[i], &errors[t]);
      }
    });
  }
  for (std::size_t i = 0; i < folders.size() && errors[0].message.empty(); i += threads) {
    out.Sync(folders[i], &errors[0]);
  }
  for (std::thread& syncer : syncers) syncer.join();
  for (const tools::FolderError& e : errors) {
    if (!e.message.empty()) {
      *error = e.message;
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReportDb::SyncImageFolders(const std::vector<Pending*>& batch, std::string* error) const {
  // Reports without image files (none sent, or kept in the store) have
  // nothing to sync.
  if (std::any_of(batch.begin(), batch.end(), [](const Pending* pending) {
        return pending->sync_all && !pending->folders.empty();
      })) {
    // Every file of the batch and every name, in one go.
    const tools::PrivateFolder* out = OutFolder(error);
    tools::FolderError e;
    if (out != nullptr && !out->SyncAll(&e)) *error = e.message;
    return out != nullptr && e.message.empty();
  }
  // Each folder once: the names of all the batch's files last before the
  // rows that name them are committed.
  std::set<std::string> folders;
  for (const Pending* pending : batch) {
    folders.insert(pending->folders.begin(), pending->folders.end());
  }
  if (folders.empty()) return true;
  const tools::PrivateFolder* out = OutFolder(error);
  return out != nullptr && SyncEach(*out, {folders.begin(), folders.end()}, error);
}

bool ReportDb::MayCommit(std::size_t reports, std::string* error) const {
  if (group_.before_commit && !group_.before_commit(reports)) {
    *error = "the batch was refused before its commit";
    return false;
  }
  return true;
}

bool ReportDb::StoreEach(SqlConnection* connection, const std::vector<Pending*>& ordered,
                         std::string* error) const {
  return InTransaction(connection, error, [&] {
    if (connection->dialect() == SqlDialect::kPostgres &&
        !connection->Exec("SET LOCAL lock_timeout = " + std::to_string(kRetryLockTimeoutMs), {},
                          nullptr, error)) {
      return false;
    }
    for (Pending* pending : ordered) {
      if (!connection->ExecScript("SAVEPOINT report", error)) return false;
      std::string refused;
      if (StoreRow(connection, pending, &refused)) {
        if (!connection->ExecScript("RELEASE SAVEPOINT report", error)) return false;
        continue;
      }
      if (!connection->ExecScript("ROLLBACK TO SAVEPOINT report", error)) return false;
      pending->refused = true;
      pending->error = std::move(refused);
    }
    return MayCommit(ordered.size(), error);
  });
}

void ReportDb::Commit(const std::vector<Pending*>& batch) {
  std::string error;
  bool ok = SyncImageFolders(batch, &error);
  // Rows go in in the order of their digests: two writers whose batches
  // share reports take their locks in the same order and never deadlock. Of
  // two copies in one batch the first to come is stored.
  std::vector<Pending*> ordered = batch;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Pending* a, const Pending* b) { return a->digest < b->digest; });
  // The connection is taken once the folders are synced: another batch's
  // folders are synced while this one commits.
  std::unique_ptr<SqlConnection> connection;
  if (ok) {
    std::vector<const StoreWait*> waits;
    for (const Pending* pending : batch) waits.push_back(pending->wait);
    connection = Acquire(LongestWait(waits), &error);
    ok = connection != nullptr;
  }
  if (ok) {
    bool rows_failed = false;
    ok = InTransaction(connection.get(), &error, [&] {
      if (!StoreRows(connection.get(), ordered, &error)) {
        rows_failed = true;
        return false;
      }
      return MayCommit(batch.size(), &error);
    });
    // One report's rows may fail where the others' would not (a lock that
    // another receiver holds and does not let go, a value the database
    // refuses): the others are stored without it.
    if (!ok && rows_failed && batch.size() > 1) ok = StoreEach(connection.get(), ordered, &error);
    // A connection that failed may be broken: it is not reused.
    Release(ok ? std::move(connection) : nullptr);
  }
  if (ok && group_.committed) {
    const std::size_t fresh = static_cast<std::size_t>(
        std::count_if(batch.begin(), batch.end(),
                      [](const Pending* pending) { return !pending->repeat && !pending->refused; }));
    if (fresh > 0) group_.committed(fresh);
  }
  for (Pending* pending : batch) {
    pending->ok = ok && !pending->refused;
    if (pending->refused && ok) {
      pending->repeat = false;
      pending->id = 0;
    } else if (!ok) {
      // Nothing of the batch was committed: no report of it is a repeat of
      // another either.
      pending->error = error;
      pending->repeat = false;
      pending->id = 0;
    }
  }
}

std::string PlateQueryStatement(const ReportFilter& filter, SqlDialect dialect,
                                std::vector<SqlParam>* params) {
  std::string sql =
      "SELECT r.id, r.received_at, r.camera, p.plate_no, p.colour, p.confidence, "
      "COALESCE(p.image_path, r.image_path), COALESCE(p.image_sha256, r.image_sha256) "
      "FROM plates p JOIN reports r ON r.id = p.report_id WHERE 1 = 1";
  params->clear();
  auto where = [&](const std::string& condition, SqlParam value) {
    params->push_back(std::move(value));
    sql += " AND " + condition + " $" + std::to_string(params->size());
  };
  if (!filter.plate.empty() && filter.plate.back() == '*') {
    const std::string prefix = filter.plate.substr(0, filter.plate.size() - 1);
    if (!prefix.empty()) {
      where(dialect == SqlDialect::kSqlite ? "p.plate_no GLOB" : "p.plate_no LIKE",
            SqlParam::Text(PrefixPattern(prefix, dialect)));
    }
  } else if (!filter.plate.empty()) {
    where("p.plate_no =", SqlParam::Text(filter.plate));
  }
  if (filter.since) where("r.received_at >=", SqlParam::Int(*filter.since));
  if (filter.until) where("r.received_at <=", SqlParam::Int(*filter.until));
  if (!filter.camera.empty()) where("r.camera =", SqlParam::Text(filter.camera));
  if (filter.min_confidence) where("p.confidence >=", SqlParam::Real(*filter.min_confidence));
  params->push_back(SqlParam::Int(filter.limit));
  sql += " ORDER BY r.received_at, r.id, p.position LIMIT $" + std::to_string(params->size());
  if (filter.offset > 0) {
    params->push_back(SqlParam::Int(filter.offset));
    sql += " OFFSET $" + std::to_string(params->size());
  }
  return sql;
}

bool ReportDb::Query(const ReportFilter& filter, std::vector<PlateMatch>* matches,
                     std::string* error) {
  std::unique_ptr<SqlConnection> connection = Acquire(error);
  if (connection == nullptr) return false;
  std::vector<SqlParam> params;
  const std::string sql = PlateQueryStatement(filter, connection->dialect(), &params);
  std::vector<SqlRow> rows;
  const bool ok = connection->Exec(sql, params, &rows, error);
  Release(std::move(connection));
  matches->reserve(matches->size() + rows.size());
  for (SqlRow& row : rows) {
    matches->push_back({AsInt(row[0]), AsInt(row[1]), std::move(row[2]).value_or(""),
                        std::move(row[3]).value_or(""), std::move(row[4]).value_or(""),
                        AsReal(row[5]), std::move(row[6]).value_or(""),
                        std::move(row[7]).value_or("")});
  }
  return ok;
}

bool ReportDb::Stats(std::vector<StatsRow>* per_camera, std::vector<StatsRow>* per_hour,
                     std::string* error) {
  std::unique_ptr<SqlConnection> connection = Acquire(error);
  if (connection == nullptr) return false;
  std::vector<SqlRow> cameras, hours;
  const bool ok =
      connection->Exec("SELECT camera, COUNT(*), SUM(plate_count) FROM reports GROUP BY camera "
                       "ORDER BY camera",
                       {}, &cameras, error) &&
      connection->Exec("SELECT received_at - received_at % 3600, COUNT(*), SUM(plate_count) "
                       "FROM reports GROUP BY 1 ORDER BY 1",
                       {}, &hours, error);
  Release(std::move(connection));
  for (const SqlRow& row : cameras) {
    per_camera->push_back({row[0].value_or(""), AsInt(row[1]), AsInt(row[2])});
  }
  for (const SqlRow& row : hours) {
    per_hour->push_back({tools::FormatUtcTime(AsInt(row[0])), AsInt(row[1]), AsInt(row[2])});
  }
  return ok;
}

bool ReportDb::Prune(std::int64_t cutoff, std::int64_t* removed, std::string* error) {
  std::unique_ptr<SqlConnection> connection = Acquire(error);
  if (connection == nullptr) return false;
  const std::vector<SqlParam> before = {SqlParam::Int(cutoff)};
  std::vector<SqlRow> paths, count;
  const bool pruned = InTransaction(connection.get(), error, [&] {
    return connection->Exec("SELECT COUNT(*) FROM reports WHERE received_at < $1", before, &count,
                            error) &&
           connection->Exec(
               "SELECT image_path FROM reports WHERE received_at < $1 AND image_path IS NOT NULL "
               "UNION SELECT p.image_path FROM plates p JOIN reports r ON r.id = p.report_id "
               "WHERE r.received_at < $1 AND p.image_path IS NOT NULL",
               before, &paths, error) &&
           connection->Exec("DELETE FROM plates WHERE report_id IN "
                            "(SELECT id FROM reports WHERE received_at < $1)",
                            before, nullptr, error) &&
           connection->Exec("DELETE FROM reports WHERE received_at < $1", before, nullptr,
                            error) &&
           connection->Exec(
               "DELETE FROM images WHERE sha256 NOT IN (SELECT image_sha256 FROM reports WHERE "
               "image_sha256 IS NOT NULL) AND sha256 NOT IN (SELECT image_sha256 FROM plates "
               "WHERE image_sha256 IS NOT NULL)",
               {}, nullptr, error);
  });
  *removed = pruned && !count.empty() ? AsInt(count[0][0]) : 0;
  bool ok = pruned;
  for (const SqlRow& row : paths) {
    if (!ok || !row[0]) break;
    // A file another report still names stays, and so does one a receiver
    // has just written or touched for a report not yet committed.
    std::vector<SqlRow> users;
    const std::vector<SqlParam> path = {SqlParam::Text(*row[0])};
    ok = connection->Exec("SELECT 1 FROM reports WHERE image_path = $1 UNION ALL "
                          "SELECT 1 FROM plates WHERE image_path = $1",
                          path, &users, error);
    struct stat st {};
    if (ok && users.empty() && ::lstat(row[0]->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_mtime < cutoff) {
      ::unlink(row[0]->c_str());
    }
  }
  Release(ok ? std::move(connection) : nullptr);
  return ok;
}

bool ReportDb::Export(const std::function<void(const std::string&)>& line, std::string* error) {
  std::unique_ptr<SqlConnection> connection = Acquire(error);
  if (connection == nullptr) return false;
  std::int64_t after = 0;
  std::size_t count = 0;
  bool ok = true;
  do {
    ok = ExportPage(connection.get(), &after, &count, line, error);
  } while (ok && count > 0);
  Release(ok ? std::move(connection) : nullptr);
  return ok;
}

bool ReportDb::ExportPage(SqlConnection* connection, std::int64_t* after, std::size_t* count,
                          const std::function<void(const std::string&)>& line,
                          std::string* error) {
  std::vector<SqlRow> reports, plates;
  if (!connection->Exec("SELECT id, received_at, peer, digest, image_bytes, image_path FROM "
                        "reports WHERE id > $1 ORDER BY id LIMIT $2",
                        {SqlParam::Int(*after), SqlParam::Int(kExportPage)}, &reports, error)) {
    return false;
  }
  *count = reports.size();
  if (reports.empty()) return true;
  const std::int64_t last = AsInt(reports.back()[0]);
  if (!connection->Exec(std::string("SELECT ") + kPlateColumns +
                            " FROM plates WHERE report_id > $1 AND report_id <= $2 "
                            "ORDER BY report_id, position",
                        {SqlParam::Int(*after), SqlParam::Int(last)}, &plates, error)) {
    return false;
  }
  std::size_t next_plate = 0;
  for (const SqlRow& row : reports) {
    const std::int64_t id = AsInt(row[0]);
    hisi::PlateInfoRequest report;
    ReportImages images;
    images.report = row[5].value_or("");
    for (; next_plate < plates.size() && AsInt(plates[next_plate][0]) == id; ++next_plate) {
      images.plates.emplace_back();
      *report.add_plateinfos() = PlateOfRow(plates[next_plate], &images.plates.back());
    }
    line(WithImageBytes(ReportLine(report, static_cast<std::uint64_t>(id),
                                   ReportDigest{row[3].value_or(""), 0},
                                   tools::FormatUtcTime(AsInt(row[1])), row[2].value_or(""),
                                   images),
                        static_cast<std::uint64_t>(AsInt(row[4]))));
  }
  *after = last;
  return true;
}

}  // namespace tessadon::cli
