// The client's JSON request path (`tessadon call METHOD -d JSON`).
//
// The first byte picks the method, the rest is the JSON text. Nothing may
// crash; a request the codec accepts must be complete on the wire, and its
// JSON form must encode back to the same bytes.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cli/schema/json_codec.h"
#include "cli/schema/schema.h"

namespace {

namespace cli = ::tessadon::cli;

[[noreturn]] void Fail(const std::string& method, const std::string& what) {
  std::fprintf(stderr, "JSON request of %s: %s\n", method.c_str(), what.c_str());
  std::abort();
}

void Quiet(google::protobuf::LogLevel, const char*, int, const std::string&) {}

// Equal field by field, a float compared by value: the JSON printer writes
// -0.0 as -0, which reads back as +0, and NaN has many encodings.
bool SameRequest(const cli::Schema& schema, const google::protobuf::Descriptor& type,
                 const std::string& a, const std::string& b) {
  std::unique_ptr<google::protobuf::Message> first = schema.NewMessage(&type);
  std::unique_ptr<google::protobuf::Message> second = schema.NewMessage(&type);
  if (!first->ParseFromString(a) || !second->ParseFromString(b)) return false;
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(*first, *second);
}

// Built once: the fuzzer runs every input in one process.
const cli::Schema* g_schema = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(&Quiet);
  g_schema = cli::Schema::BuiltIn().release();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const cli::Schema& schema = *g_schema;
  const auto& method = *schema.methods()[data[0] % schema.methods().size()];
  const std::string name = method.service()->name() + "/" + method.name();
  const std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string bytes, error;
  if (!cli::JsonToRequestBytes(schema, name, json, &bytes, &error)) {
    if (error.empty()) Fail(name, "refused without saying why");
    return 0;
  }
  std::unique_ptr<google::protobuf::Message> request = schema.NewMessage(method.input_type());
  if (!request->ParseFromString(bytes)) Fail(name, "accepted JSON gives an incomplete request");

  std::string again_json, again_bytes;
  if (!cli::MessageBytesToJson(schema, *method.input_type(), bytes, &again_json, &error))
    Fail(name, "its own request does not decode: " + error);
  if (!cli::JsonToMessageBytes(schema, *method.input_type(), again_json, &again_bytes, &error))
    Fail(name, "its own JSON " + again_json + " does not encode: " + error);
  if (again_bytes != bytes && !SameRequest(schema, *method.input_type(), bytes, again_bytes))
    Fail(name, "JSON round trip changed the request: " + again_json);
  return 0;
}
