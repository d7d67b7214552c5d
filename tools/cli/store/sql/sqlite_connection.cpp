#include "cli/store/sql/sqlite_connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tessadon::cli {

namespace {

constexpr int kBusyTimeoutMs = 10000;

// "$1" becomes "?1": SQLite takes "$NAME" as a named parameter.
std::string NumberedParameters(const std::string& sql) {
  std::string out = sql;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
  }
  return out;
}

class SqliteConnection final : public SqlConnection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    for (auto& entry : cache_) sqlite3_finalize(entry.second);
    sqlite3_close(db_);
  }

  SqlDialect dialect() const override { return SqlDialect::kSqlite; }
  const char* BeginStatement() const override { return "BEGIN IMMEDIATE"; }

  bool Exec(const std::string& sql, const std::vector<SqlParam>& params,
            std::vector<SqlRow>* rows, std::string* error) override {
    sqlite3_stmt* statement = Prepare(sql, error);
    if (statement == nullptr) return false;
    for (std::size_t i = 0; i < params.size(); ++i) Bind(statement, static_cast<int>(i) + 1, params[i]);
    bool ok = true;
    for (;;) {
      const int step = sqlite3_step(statement);
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) {
        *error = Message("a statement failed");
        ok = false;
        break;
      }
      if (rows != nullptr) rows->push_back(Row(statement));
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return ok;
  }

  bool ExecScript(const std::string& sql, std::string* error) override {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    *error = Message("a schema change failed");
    return false;
  }

 private:
  sqlite3_stmt* Prepare(const std::string& sql, std::string* error) {
    for (auto& entry : cache_) {
      if (entry.first == sql) return entry.second;
    }
    sqlite3_stmt* statement = nullptr;
    const std::string text = NumberedParameters(sql);
    if (sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &statement,
                           nullptr) != SQLITE_OK) {
      *error = Message("a statement was refused");
      return nullptr;
    }
    cache_.emplace_back(sql, statement);
    return statement;
  }

  static void Bind(sqlite3_stmt* statement, int index, const SqlParam& param) {
    switch (param.kind) {
      case SqlParam::Kind::kNull: sqlite3_bind_null(statement, index); break;
      case SqlParam::Kind::kInt: sqlite3_bind_int64(statement, index, param.integer); break;
      case SqlParam::Kind::kReal: sqlite3_bind_double(statement, index, param.real); break;
      case SqlParam::Kind::kText:
        sqlite3_bind_text64(statement, index, param.bytes.data(), param.bytes.size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case SqlParam::Kind::kBlob:
        sqlite3_bind_blob64(statement, index, param.bytes.data(), param.bytes.size(),
                            SQLITE_TRANSIENT);
        break;
    }
  }

  static SqlRow Row(sqlite3_stmt* statement) {
    SqlRow row;
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_NULL: row.emplace_back(); break;
        case SQLITE_INTEGER:
          row.emplace_back(std::to_string(sqlite3_column_int64(statement, c)));
          break;
        case SQLITE_FLOAT: {
          char text[40];
          std::snprintf(text, sizeof text, "%.17g", sqlite3_column_double(statement, c));
          row.emplace_back(text);
          break;
        }
        default: {
          const void* data = sqlite3_column_blob(statement, c);
          const int size = sqlite3_column_bytes(statement, c);
          row.emplace_back(data == nullptr ? std::string()
                                           : std::string(static_cast<const char*>(data),
                                                         static_cast<std::size_t>(size)));
        }
      }
    }
    return row;
  }

  std::string Message(const std::string& what) const {
    const int code = sqlite3_extended_errcode(db_);
    if ((code & 0xff) == SQLITE_BUSY) return what + ": the database stayed locked by another process";
    if ((code & 0xff) == SQLITE_FULL) return what + ": the disk is full";
    if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
      return what + ": a unique key is taken";
    }
    return what + " (" + sqlite3_errstr(code) + ")";
  }

  sqlite3* db_;
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache_;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, bool create,
                                          std::string* error) {
  if (create) {
    // Made here so that the reports are the owner's alone; SQLite gives its
    // -wal and -shm files the same mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = "cannot open " + path + ": " + std::strerror(errno);
      return nullptr;
    }
    ::close(fd);
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = "cannot open the database " + path +
             (db == nullptr ? "" : std::string(" (") + sqlite3_errstr(sqlite3_errcode(db)) + ")");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  auto connection = std::make_unique<SqliteConnection>(db);
  std::vector<SqlRow> mode;
  if (!connection->Exec("PRAGMA journal_mode=WAL", {}, &mode, error) ||
      !connection->ExecScript("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;", error)) {
    *error = path + " is not a usable database: " + *error;
    return nullptr;
  }
  if (mode.empty() || !mode[0][0] || *mode[0][0] != "wal") {
    *error = path + " cannot be put in WAL mode";
    return nullptr;
  }
  return connection;
}

}  // namespace tessadon::cli
