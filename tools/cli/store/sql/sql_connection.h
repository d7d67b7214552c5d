// The little of SQL that the report database needs from an engine:
// statements with bound parameters ($1, $2, ...), rows as text, and
// transactions. Values are never spliced into the statement text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessadon::cli {

struct SqlParam {
  enum class Kind { kNull, kInt, kReal, kText, kBlob };
  Kind kind = Kind::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text or blob

  static SqlParam Null() { return {}; }
  static SqlParam Int(std::int64_t v) { return {Kind::kInt, v, 0, {}}; }
  static SqlParam Real(double v) { return {Kind::kReal, 0, v, {}}; }
  static SqlParam Text(std::string v) { return {Kind::kText, 0, 0, std::move(v)}; }
  static SqlParam Blob(std::string v) { return {Kind::kBlob, 0, 0, std::move(v)}; }
};

// A column's value: nullopt for NULL, else its text (numbers in decimal,
// blobs as their raw bytes).
using SqlValue = std::optional<std::string>;
using SqlRow = std::vector<SqlValue>;

enum class SqlDialect { kSqlite, kPostgres };

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  virtual SqlDialect dialect() const = 0;
  // Runs one statement; its rows (if any) are appended to *rows.
  virtual bool Exec(const std::string& sql, const std::vector<SqlParam>& params,
                    std::vector<SqlRow>* rows, std::string* error) = 0;
  // Several statements without parameters (schema changes).
  virtual bool ExecScript(const std::string& sql, std::string* error) = 0;
  // A transaction that takes the write lock at once.
  virtual const char* BeginStatement() const = 0;
};

// Runs BEGIN ... COMMIT around `body`, rolling back when it fails.
template <typename Body>
bool InTransaction(SqlConnection* connection, std::string* error, Body body) {
  if (!connection->Exec(connection->BeginStatement(), {}, nullptr, error)) return false;
  if (body() && connection->Exec("COMMIT", {}, nullptr, error)) return true;
  std::string ignored;
  connection->Exec("ROLLBACK", {}, nullptr, &ignored);
  return false;
}

std::int64_t AsInt(const SqlValue& value, std::int64_t if_null = 0);
double AsReal(const SqlValue& value);

}  // namespace tessadon::cli
