// The report database on a PostgreSQL server (libpq). The connection string
// is a URI; a password is better left to PGPASSFILE or ~/.pgpass than put
// in it, and is never printed.
#pragma once

#include <memory>
#include <string>

#include "cli/store/sql/sql_connection.h"

namespace tessadon::cli {

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& uri, std::string* error);

}  // namespace tessadon::cli
