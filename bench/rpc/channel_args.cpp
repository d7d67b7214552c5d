/*
 * Collects --grpc-arg options as name and int pairs: TakeIntegerArgs walks argv once, hands each
 * value to ParseOne and moves the other arguments down over the gaps.
 */
#include "rpc/channel_args.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tessadon_bench {
namespace {

bool ParseOne(const std::string& text, IntegerArgs* args, std::string* error) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    *error = "--grpc-arg wants NAME=INTEGER, got '" + text + "'";
    return false;
  }
  const std::string digits = text.substr(equals + 1);
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts prefixes: 0x10 gives 16 and 010 gives 8.
  const long value = std::strtol(digits.c_str(), &end, 0);
  // An empty text also leaves *end at the terminator, hence its own test.
  if (digits.empty() || *end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX) {
    *error = "--grpc-arg " + text + ": not a 32-bit integer";
    return false;
  }
  args->emplace_back(text.substr(0, equals), static_cast<int>(value));
  return true;
}

}  // namespace

bool TakeIntegerArgs(int* argc, char** argv, IntegerArgs* args, std::string* error) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    // A trailing --grpc-arg without a value is kept in argv like any other argument.
    if (arg == "--grpc-arg" && i + 1 < *argc) {
      if (!ParseOne(argv[++i], args, error)) return false;
    } else if (arg.rfind("--grpc-arg=", 0) == 0) {
      if (!ParseOne(arg.substr(sizeof("--grpc-arg=") - 1), args, error)) return false;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return true;
}

}  // namespace tessadon_bench
