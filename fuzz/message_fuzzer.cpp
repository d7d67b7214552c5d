// One fuzz target per message type: the type comes from the build
// (-DTESSADON_FUZZ_MESSAGE=<name>), the body is the same for all of them.
//
// Whatever the bytes, parsing must not crash. What parses must come back
// unchanged through serialise and parse, and must report its own size.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gens/devmgt.pb.h"

#ifndef TESSADON_FUZZ_MESSAGE
#error "TESSADON_FUZZ_MESSAGE must name the message type"
#endif

namespace {

using Message = ::com::quorvel::tessadon::hisi::TESSADON_FUZZ_MESSAGE;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", Message().GetTypeName().c_str(), what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Every incomplete message makes the checked parse log an error; at millions
// of inputs that is noise, not information.
void Quiet(google::protobuf::LogLevel, const char*, int, const std::string&) {}

void CheckCheckedParse(const std::string& input) {
  Message parsed;
  if (!parsed.ParseFromString(input)) return;
  Check(parsed.IsInitialized(), "checked parse accepted an incomplete message");
  std::string first;
  Check(parsed.SerializeToString(&first), "a parsed message does not serialise");
  Check(parsed.ByteSizeLong() == first.size(), "ByteSizeLong differs from the serialised size");
  Message again;
  Check(again.ParseFromString(first), "its own serialisation does not parse");
  std::string second;
  Check(again.SerializeToString(&second), "the second message does not serialise");
  Check(first == second, "serialise-parse-serialise is not a fixed point");
}

void CheckPartialParse(const std::string& input) {
  Message parsed;
  if (!parsed.ParsePartialFromString(input)) return;
  std::string first;
  Check(parsed.SerializePartialToString(&first), "a partial message does not serialise");
  Check(parsed.ByteSizeLong() == first.size(), "ByteSizeLong differs from the partial size");
  Message again;
  Check(again.ParsePartialFromString(first), "its own partial serialisation does not parse");
  Check(again.IsInitialized() == parsed.IsInitialized(), "completeness changed on the way");
  std::string second;
  Check(again.SerializePartialToString(&second), "the second partial message does not serialise");
  Check(first == second, "the partial round trip changed the message");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(&Quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckCheckedParse(input);
  CheckPartialParse(input);
  return 0;
}
