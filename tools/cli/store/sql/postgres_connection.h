// The report database on a PostgreSQL server (libpq). The connection string
// is a URI; a password is better left to PGPASSFILE or ~/.pgpass than put
// in it, and is never printed.
#pragma once

#include <memory>
#include <string>

#include "cli/store/sql/sql_connection.h"

namespace tessadon::cli {

// What a receiver's session may wait for, so that a receiver that stopped
// (frozen, or its host gone) with a transaction open cannot stall the others
// on the same database: the server ends such a session and frees its locks,
// a lock wait fails rather than blocks (the camera posts again), and a dead
// connection is noticed by TCP keepalives within about half a minute.
struct PostgresLimits {
  int connect_timeout_seconds = 10;
  int lock_timeout_ms = 2000;
  int statement_timeout_ms = 20000;
  int idle_in_transaction_timeout_ms = 10000;
  int keepalives_idle_seconds = 10;
  int keepalives_interval_seconds = 5;
  int keepalives_count = 3;
  int tcp_user_timeout_ms = 30000;
};

// Settings of the URI take precedence over these.
std::unique_ptr<SqlConnection> OpenPostgres(const std::string& uri, std::string* error,
                                            const PostgresLimits& limits = {});

}  // namespace tessadon::cli
