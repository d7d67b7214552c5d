// The schema of the report database, one text for both engines, and its
// versioned migrations, applied in order when a database is opened.
#pragma once

#include <string>

#include "cli/store/sql/sql_connection.h"

namespace tessadon::cli {

// The version this build writes.
inline constexpr int kReportSchemaVersion = 2;

// Brings the database up to kReportSchemaVersion. Refuses one of a newer
// version (written by a newer tessadon) without touching it.
bool MigrateReportSchema(SqlConnection* connection, std::string* error);

// The migration to `version` in the connection's dialect (for tests).
std::string ReportSchemaMigration(int version, SqlDialect dialect);

}  // namespace tessadon::cli
