#include "cli/store/sql/postgres_connection.h"

#include <libpq-fe.h>

#include <cstdio>

#include "cli/store/sql/sql_store.h"
#include "common/crypto/sha256.h"

namespace tessadon::cli {

namespace {

// Type numbers of the server's catalogue.
constexpr Oid kInt8 = 20;
constexpr Oid kFloat8 = 701;
constexpr Oid kBytea = 17;

std::string FirstLine(const char* text) {
  std::string line = text == nullptr ? "" : text;
  const std::size_t end = line.find('\n');
  return end == std::string::npos ? line : line.substr(0, end);
}

// The server writes bytea as "\x" and hex digits.
std::string ByteaOf(const char* text) {
  std::string bytes;
  if (text[0] == '\\' && text[1] == 'x') tools::FromHex(text + 2, &bytes);
  return bytes;
}

class PostgresConnection final : public SqlConnection {
 public:
  explicit PostgresConnection(PGconn* connection) : connection_(connection) {}
  ~PostgresConnection() override { PQfinish(connection_); }

  SqlDialect dialect() const override { return SqlDialect::kPostgres; }
  const char* BeginStatement() const override { return "BEGIN"; }

  bool Exec(const std::string& sql, const std::vector<SqlParam>& params,
            std::vector<SqlRow>* rows, std::string* error) override {
    std::vector<Oid> types;
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (std::size_t i = 0; i < params.size(); ++i) {
      const SqlParam& param = params[i];
      Oid type = 0;
      int format = 0;
      switch (param.kind) {
        case SqlParam::Kind::kNull: break;
        case SqlParam::Kind::kInt: type = kInt8; texts[i] = std::to_string(param.integer); break;
        case SqlParam::Kind::kReal: {
          char text[40];
          std::snprintf(text, sizeof text, "%.17g", param.real);
          type = kFloat8;
          texts[i] = text;
          break;
        }
        case SqlParam::Kind::kText: texts[i] = param.bytes; break;
        case SqlParam::Kind::kBlob: type = kBytea; format = 1; break;
      }
      const std::string& data = param.kind == SqlParam::Kind::kBlob ? param.bytes : texts[i];
      types.push_back(type);
      values.push_back(param.kind == SqlParam::Kind::kNull ? nullptr : data.data());
      lengths.push_back(static_cast<int>(data.size()));
      formats.push_back(format);
    }
    PGresult* result = PQexecParams(connection_, sql.c_str(), static_cast<int>(params.size()),
                                    types.data(), values.data(), lengths.data(), formats.data(), 0);
    const bool ok = Check(result, error);
    if (ok && rows != nullptr) {
      const int columns = PQnfields(result);
      for (int r = 0; r < PQntuples(result); ++r) {
        SqlRow row;
        for (int c = 0; c < columns; ++c) {
          if (PQgetisnull(result, r, c)) {
            row.emplace_back();
          } else if (PQftype(result, c) == kBytea) {
            row.emplace_back(ByteaOf(PQgetvalue(result, r, c)));
          } else {
            row.emplace_back(std::string(PQgetvalue(result, r, c),
                                         static_cast<std::size_t>(PQgetlength(result, r, c))));
          }
        }
        rows->push_back(std::move(row));
      }
    }
    PQclear(result);
    return ok;
  }

  bool ExecScript(const std::string& sql, std::string* error) override {
    PGresult* result = PQexec(connection_, sql.c_str());
    const bool ok = Check(result, error);
    PQclear(result);
    return ok;
  }

 private:
  bool Check(PGresult* result, std::string* error) const {
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const std::string sqlstate = state == nullptr ? "" : state;
    if (PQstatus(connection_) != CONNECTION_OK) {
      *error = "the connection to the PostgreSQL store was lost";
    } else if (sqlstate == "55P03") {  // lock_not_available
      *error = "the PostgreSQL store is locked by another session for too long (lock_timeout)";
    } else if (sqlstate == "57014") {  // query_canceled
      *error = "a statement of the PostgreSQL store took too long (statement_timeout)";
    } else {
      *error = "the PostgreSQL store refused a statement: " +
               FirstLine(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
    }
    return false;
  }

  PGconn* connection_;
};

void IgnoreNotice(void*, const char*) {}

}  // namespace

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& uri, std::string* error,
                                            const PostgresLimits& limits) {
  // The limits first and the URI last: what the URI sets wins.
  const std::string values[] = {std::to_string(limits.connect_timeout_seconds),
                                "1",
                                std::to_string(limits.keepalives_idle_seconds),
                                std::to_string(limits.keepalives_interval_seconds),
                                std::to_string(limits.keepalives_count),
                                std::to_string(limits.tcp_user_timeout_ms),
                                "tessadon",  // pg_stat_activity's name for these sessions
                                uri};
  const char* const keywords[] = {"connect_timeout",     "keepalives",
                                  "keepalives_idle",     "keepalives_interval",
                                  "keepalives_count",    "tcp_user_timeout",
                                  "fallback_application_name", "dbname",
                                  nullptr};
  const char* settings[9] = {};
  for (int i = 0; i < 8; ++i) settings[i] = values[i].c_str();
  PGconn* connection = PQconnectdbParams(keywords, settings, /*expand_dbname=*/1);
  if (connection == nullptr || PQstatus(connection) != CONNECTION_OK) {
    *error = "cannot connect to the PostgreSQL store " + RedactStore(uri) +
             (connection == nullptr ? "" : ": " + FirstLine(PQerrorMessage(connection)));
    PQfinish(connection);
    return nullptr;
  }
  // Notices ("already exists, skipping") are not for the user.
  PQsetNoticeProcessor(connection, IgnoreNotice, nullptr);
  auto session = std::make_unique<PostgresConnection>(connection);
  const std::string limit_sessions =
      "SET lock_timeout = " + std::to_string(limits.lock_timeout_ms) +
      "; SET statement_timeout = " + std::to_string(limits.statement_timeout_ms) +
      "; SET idle_in_transaction_session_timeout = " +
      std::to_string(limits.idle_in_transaction_timeout_ms);
  if (!session->ExecScript(limit_sessions, error)) return nullptr;
  return session;
}

}  // namespace tessadon::cli
