/*
 * Loads generated plate reads through multi-row INSERTs. FillPlates checks the count, then walks
 * the reads in batches of 10000, one transaction each; a step within a batch inserts 250 reports
 * and then their 500 plates. Report ids, positions and plate numbers are all computed from the
 * read index, so the two insert functions agree without sharing state. ANALYZE runs after the last
 * batch.
 */
#include "store/plate_fill.h"

#include <cstdio>
#include <vector>

namespace tessadon_bench {

namespace cli = tessadon::cli;

namespace {

constexpr std::int64_t kPlatesPerTransaction = 10000;
// Must divide kRowsPerStatement, so that each pair of statements covers whole reports.
constexpr std::int64_t kPlatesPerReport = 2;
// Rows per INSERT: one round trip each rather than one per row.
constexpr std::int64_t kRowsPerStatement = 500;

// "INSERT INTO table (columns) VALUES ($1, ...), ..." for `rows` rows.
std::string MultiRowInsert(const std::string& head, int columns, std::int64_t rows) {
  // Placeholder numbers run on across rows to match one flat parameter list: two columns and two
  // rows give ($1, $2), ($3, $4). Needs at least one row, as zero would leave a bare VALUES.
  std::string sql = head + " VALUES ";
  int n = 0;
  for (std::int64_t row = 0; row < rows; ++row) {
    sql += row == 0 ? "(" : ", (";
    for (int c = 0; c < columns; ++c) sql += (c == 0 ? "$" : ", $") + std::to_string(++n);
    sql += ")";
  }
  return sql;
}

bool InsertReports(cli::SqlConnection* connection, std::int64_t first, std::int64_t count,
                   std::string* error) {
  std::vector<cli::SqlParam> params;
  for (std::int64_t id = first; id < first + count; ++id) {
    const std::string camera = "10.0.0." + std::to_string(id % 250);
    params.push_back(cli::SqlParam::Int(id));
    params.push_back(cli::SqlParam::Int(1700000000 + id));
    params.push_back(cli::SqlParam::Text("ipv4:" + camera + ":40000"));
    params.push_back(cli::SqlParam::Text(camera));
    params.push_back(cli::SqlParam::Text("fill-" + std::to_string(id)));
    params.push_back(cli::SqlParam::Int(0));
    params.push_back(cli::SqlParam::Int(kPlatesPerReport));
  }
  return connection->Exec(
      MultiRowInsert("INSERT INTO reports (id, received_at, peer, camera, digest, image_bytes, "
                     "plate_count)",
                     7, count),
      params, nullptr, error);
}

bool InsertPlates(cli::SqlConnection* connection, std::int64_t first_read, std::int64_t count,
                  std::int64_t distinct, std::string* error) {
  std::vector<cli::SqlParam> params;
  for (std::int64_t read = first_read; read < first_read + count; ++read) {
    // A stride coprime to the count spreads each plate's reads over time.
    const std::string plate = PlateNumber((read * 7919) % distinct);
    // Matches the ids from InsertReports: reads 0 and 1 are positions 0 and 1 of report 1, reads 2
    // and 3 those of report 2.
    params.push_back(cli::SqlParam::Int(1 + read / kPlatesPerReport));
    params.push_back(cli::SqlParam::Int(read % kPlatesPerReport));
    params.push_back(cli::SqlParam::Text(plate));
    params.push_back(cli::SqlParam::Blob(plate));
    params.push_back(cli::SqlParam::Text("blue"));
    params.push_back(cli::SqlParam::Real(0.9));
    params.push_back(cli::SqlParam::Int(0));
  }
  return connection->Exec(
      MultiRowInsert("INSERT INTO plates (report_id, position, plate_no, plate_no_bytes, colour, "
                     "confidence, has_image)",
                     7, count),
      params, nullptr, error);
}

}  // namespace

std::string PlateNumber(std::int64_t n) {
  char text[16];
  // The remainder keeps six digits, so texts are distinct only for n from 0 to 999999.
  std::snprintf(text, sizeof(text), "QX%06lld", static_cast<long long>(n % 1000000));
  return text;
}

bool FillPlates(cli::SqlConnection* connection, std::int64_t reads, std::string* error) {
  const std::int64_t distinct = reads / kReadsPerPlate;
  // The lower bound turns away negative counts, which could pass the remainder tests. A multiple
  // of 7919 would share that factor with the stride in InsertPlates and leave some plates unread.
  // Otherwise each comes up ten times: 10000 reads give 1000 plates, and reads 0, 1, 2 take plates
  // 0, 919, 838.
  if (distinct < 10 || reads % kPlatesPerTransaction != 0 || distinct % 10 != 0 ||
      distinct % 7919 == 0) {
    *error = "the number of plate reads must be a multiple of 10000";
    return false;
  }
  for (std::int64_t start = 0; start < reads; start += kPlatesPerTransaction) {
    const bool done = cli::InTransaction(connection, error, [&] {
      for (std::int64_t read = start; read < start + kPlatesPerTransaction;
           read += kRowsPerStatement) {
        if (!InsertReports(connection, 1 + read / kPlatesPerReport,
                           kRowsPerStatement / kPlatesPerReport, error) ||
            !InsertPlates(connection, read, kRowsPerStatement, distinct, error)) {
          return false;
        }
      }
      return true;
    });
    if (!done) return false;
  }
  // The planner's statistics, as autovacuum would gather them in time.
  return connection->ExecScript("ANALYZE", error);
}

}  // namespace tessadon_bench
