// Flags of a benchmark program's own, taken out of argv before Google
// Benchmark parses the rest.
#ifndef TESSADON_BENCH_COMMON_FLAGS_H_
#define TESSADON_BENCH_COMMON_FLAGS_H_

#include <string>

namespace tessadon_bench {

// The value after `name` ("" when absent); `name` and its value are removed
// from argv.
inline std::string TakeFlag(int* argc, char** argv, const std::string& name) {
  std::string value;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (argv[i] == name && i + 1 < *argc) {
      value = argv[++i];
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return value;
}

}  // namespace tessadon_bench

#endif  // TESSADON_BENCH_COMMON_FLAGS_H_
