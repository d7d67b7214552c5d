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
    if (PQstatus(connection_) != CONNECTION_OK) {
      *error = "the connection to the PostgreSQL store was lost";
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

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& uri, std::string* error) {
  PGconn* connection = PQconnectdb(uri.c_str());
  if (connection == nullptr || PQstatus(connection) != CONNECTION_OK) {
    *error = "cannot connect to the PostgreSQL store " + RedactStore(uri) +
             (connection == nullptr ? "" : ": " + FirstLine(PQerrorMessage(connection)));
    PQfinish(connection);
    return nullptr;
  }
  // Notices ("already exists, skipping") are not for the user.
  PQsetNoticeProcessor(connection, IgnoreNotice, nullptr);
  return std::make_unique<PostgresConnection>(connection);
}

}  // namespace tessadon::cli
