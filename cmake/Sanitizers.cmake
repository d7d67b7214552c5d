# Sanitizers for every target of the project, so that a single build option
# runs the whole suite under them:
#   TESSADON_SANITIZE  AddressSanitizer and UndefinedBehaviorSanitizer
#   TESSADON_TSAN      ThreadSanitizer (the concurrency tests)
#   TESSADON_BUILD_FUZZERS  ASan and UBSan plus libFuzzer's coverage
#                      instrumentation everywhere; fuzz/ adds the fuzzer main
# ASan and TSan cannot share a process, so they exclude each other.
#
# The TSan and fuzz builds exist for their reports, which need files and
# lines only, and -O1 is enough for them: full debug information and -O2
# would make these builds half as fast again.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(tessadon_line_tables -gline-tables-only)
else()
  set(tessadon_line_tables -g1)
endif()
if(TESSADON_TSAN AND (TESSADON_SANITIZE OR TESSADON_BUILD_FUZZERS))
  message(FATAL_ERROR "TESSADON_TSAN excludes TESSADON_SANITIZE and TESSADON_BUILD_FUZZERS")
endif()

if(TESSADON_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TESSADON_TSAN)
  # gRPC and protobuf come uninstrumented from the system; what TSan cannot
  # see inside them is listed, entry by entry, in cmake/tsan.supp, which the
  # runs pass through TSAN_OPTIONS=suppressions=...
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 ${tessadon_line_tables})
  add_link_options(-fsanitize=thread)
endif()

if(TESSADON_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TESSADON_BUILD_FUZZERS needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  # Instrumenting the library and the tools' libraries too lets the fuzzers
  # see coverage inside them; only the fuzz targets link libFuzzer's main.
  if(NOT TESSADON_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link -O1 ${tessadon_line_tables})
endif()
