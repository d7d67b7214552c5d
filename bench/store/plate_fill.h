// A report database filled in bulk with plate reads, for the query figures:
// `reads` plates over reads / 10 distinct numbers (each seen ten times), two
// per report, in transactions of 10k plates through the report schema.
#ifndef TESSADON_BENCH_STORE_PLATE_FILL_H_
#define TESSADON_BENCH_STORE_PLATE_FILL_H_

#include <cstdint>
#include <string>

#include "cli/store/sql/sql_connection.h"

namespace tessadon_bench {

constexpr std::int64_t kReadsPerPlate = 10;

// The plate number of distinct plate `n`: "QX" and six digits.
std::string PlateNumber(std::int64_t n);

// Inserts `reads` plate reads into an empty database whose schema is in place.
bool FillPlates(tessadon::cli::SqlConnection* connection, std::int64_t reads, std::string* error);

}  // namespace tessadon_bench

#endif  // TESSADON_BENCH_STORE_PLATE_FILL_H_
