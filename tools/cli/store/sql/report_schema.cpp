#include "cli/store/sql/report_schema.h"

#include <utility>
#include <vector>

namespace tessadon::cli {

namespace {

// Where the engines differ: ${ID} the row id, ${BLOB} raw bytes, ${BYTES}
// text compared byte by byte (plate prefixes are ranges of bytes).
constexpr const char* kVersion1 = R"(
CREATE TABLE reports (
  id ${ID},
  received_at BIGINT NOT NULL,
  peer TEXT NOT NULL,
  camera TEXT NOT NULL,
  digest TEXT NOT NULL UNIQUE,
  image_bytes BIGINT NOT NULL,
  image_sha256 TEXT,
  image_path TEXT,
  plate_count INTEGER NOT NULL
);
CREATE INDEX reports_by_time ON reports (received_at);
CREATE INDEX reports_by_camera ON reports (camera, received_at);
CREATE TABLE plates (
  report_id BIGINT NOT NULL REFERENCES reports (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  plate_no TEXT ${BYTES} NOT NULL,
  plate_no_bytes ${BLOB} NOT NULL,
  colour TEXT NOT NULL,
  box_xmin REAL, box_ymin REAL, box_xmax REAL, box_ymax REAL,
  confidence REAL,
  speed_value INTEGER, speed_limit INTEGER, speed_status INTEGER,
  direction INTEGER,
  plate_type INTEGER,
  anchor_box_no INTEGER,
  peer_num INTEGER,
  plate_seq INTEGER,
  has_image INTEGER NOT NULL,
  image_sha256 TEXT,
  image_path TEXT,
  PRIMARY KEY (report_id, position)
);
CREATE INDEX plates_by_number ON plates (plate_no);
CREATE INDEX plates_by_image ON plates (image_path);
CREATE INDEX reports_by_image ON reports (image_path);
CREATE TABLE images (
  sha256 TEXT PRIMARY KEY,
  data ${BLOB} NOT NULL
);
)";

// A plate lookup reads its plate rows from the index alone: among many
// plate reads each row fetched from the table is a page read of its own.
// ${COVERING} lists the columns the lookup selects (in PostgreSQL as
// INCLUDE columns, which keep the key small).
constexpr const char* kVersion2 = R"(
DROP INDEX plates_by_number;
CREATE INDEX plates_by_number ON plates ${COVERING};
)";

const std::vector<const char*>& Migrations() {
  static const std::vector<const char*> migrations = {kVersion1, kVersion2};
  return migrations;
}

std::string Substitute(std::string text, SqlDialect dialect) {
  const bool sqlite = dialect == SqlDialect::kSqlite;
  const std::pair<const char*, const char*> words[] = {
      {"${ID}", sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGSERIAL PRIMARY KEY"},
      {"${BLOB}", sqlite ? "BLOB" : "BYTEA"},
      {"${BYTES}", sqlite ? "" : "COLLATE \"C\""},
      {"${COVERING}",
       sqlite ? "(plate_no, report_id, position, colour, confidence, image_path, image_sha256)"
              : "(plate_no) INCLUDE (report_id, position, colour, confidence, image_path, "
                "image_sha256)"},
  };
  for (const auto& [word, replacement] : words) {
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
      text.replace(at, std::string(word).size(), replacement);
    }
  }
  return text;
}

}  // namespace

std::string ReportSchemaMigration(int version, SqlDialect dialect) {
  return Substitute(Migrations().at(static_cast<std::size_t>(version) - 1), dialect);
}

bool MigrateReportSchema(SqlConnection* connection, std::string* error) {
  int found = 0;
  const bool done = InTransaction(connection, error, [&] {
    // Two processes opening a new database at once: one migrates.
    if (connection->dialect() == SqlDialect::kPostgres &&
        !connection->Exec("SELECT pg_advisory_xact_lock(7345100)", {}, nullptr, error)) {
      return false;
    }
    std::vector<SqlRow> rows;
    if (!connection->ExecScript(
            "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", error) ||
        !connection->Exec("SELECT MAX(version) FROM schema_version", {}, &rows, error)) {
      return false;
    }
    found = rows.empty() ? 0 : static_cast<int>(AsInt(rows[0][0]));
    if (found > kReportSchemaVersion) return false;
    for (int version = found + 1; version <= kReportSchemaVersion; ++version) {
      if (!connection->ExecScript(ReportSchemaMigration(version, connection->dialect()), error) ||
          !connection->Exec("INSERT INTO schema_version (version) VALUES ($1)",
                            {SqlParam::Int(version)}, nullptr, error)) {
        return false;
      }
    }
    return true;
  });
  if (found > kReportSchemaVersion) {
    *error = "the report database is of version " + std::to_string(found) +
             ", newer than this tessadon knows (" + std::to_string(kReportSchemaVersion) +
             "); use a newer tessadon";
  }
  return done;
}

}  // namespace tessadon::cli
