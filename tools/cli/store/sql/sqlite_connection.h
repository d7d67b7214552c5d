// The report database in one SQLite file: WAL, every commit synced
// (synchronous=FULL), and a busy timeout so that several processes on one
// file take turns rather than fail.
#pragma once

#include <memory>
#include <string>

#include "cli/store/sql/sql_connection.h"

namespace tessadon::cli {

// Opens `path`, creating it (mode 0600) when `create` is true.
std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, bool create,
                                          std::string* error);

}  // namespace tessadon::cli
