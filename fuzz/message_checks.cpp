// Whatever the bytes, parsing must not crash. What the checked parse accepts
// must come back unchanged through serialise and parse, be complete and
// report its own size; what the partial parse accepts must re-serialise to
// bytes that parse partially to the same message.
#include "message_checks.h"

#include <cstdio>
#include <cstdlib>
#include <array>
#include <string>
#include <tuple>
#include <utility>

#include <google/protobuf/stubs/logging.h>

#include "gens/devmgt.pb.h"

namespace tessadon_fuzz {
namespace {

namespace hisi = ::com::quorvel::tessadon::hisi;

using AllMessages = std::tuple<
    hisi::RotationMessage, hisi::WdrSwitchMessage, hisi::TimeRequest, hisi::UserMessage,
    hisi::RawData, hisi::AppPref, hisi::DeviceAttrs, hisi::OSDMessage, hisi::ColorModeMessage,
    hisi::RecogMode, hisi::RecogPref, hisi::EmptyMessage, hisi::Speed, hisi::AnchorBoxMessage,
    hisi::DeviceIPMessage, hisi::NetworkMessage, hisi::ManagementServerRequest,
    hisi::StatusResponse, hisi::DeviceNameRequest, hisi::PlateInfoRequest, hisi::BasicPlateInfo,
    hisi::RTSPDimRequest, hisi::DeviceInfoResponse, hisi::UpgradeRequest, hisi::UpgradeResponse,
    hisi::UpgradeFile, hisi::AlarmMessage>;
// Sizes both tables below, so a type added to the tuple extends them without further edits.
constexpr int kMessages = std::tuple_size<AllMessages>::value;

// The message type is a template argument only to put its name in the output. The abort is what
// makes the fuzzer record the input as a crash.
template <class Message>
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", Message().GetTypeName().c_str(), what);
  std::abort();
}

// An ordinary function, not an assert: the parse and serialise calls passed as the condition run
// in every build, and later steps depend on their results.
template <class Message>
void Check(bool ok, const char* what) {
  if (!ok) Fail<Message>(what);
}

template <class Message>
void CheckCheckedParse(const std::string& input) {
  Message parsed;
  // Rejected input is a normal outcome, not a failure.
  if (!parsed.ParseFromString(input)) return;
  Check<Message>(parsed.IsInitialized(), "checked parse accepted an incomplete message");
  std::string first;
  Check<Message>(parsed.SerializeToString(&first), "a parsed message does not serialise");
  Check<Message>(parsed.ByteSizeLong() == first.size(),
                 "ByteSizeLong differs from the serialised size");
  Message again;
  Check<Message>(again.ParseFromString(first), "its own serialisation does not parse");
  std::string second;
  Check<Message>(again.SerializeToString(&second), "the second message does not serialise");
  // The two serialisations are compared with each other, not with the input, because valid input
  // may order its fields differently or use longer varints than the serialiser writes.
  Check<Message>(first == second, "serialise-parse-serialise is not a fixed point");
}

// Also reaches messages that lack required fields, which the checked parse refuses. Empty input,
// for example, parses partially to an empty message, whose serialised size must be 0.
template <class Message>
void CheckPartialParse(const std::string& input) {
  Message parsed;
  if (!parsed.ParsePartialFromString(input)) return;
  std::string first;
  Check<Message>(parsed.SerializePartialToString(&first), "a partial message does not serialise");
  Check<Message>(parsed.ByteSizeLong() == first.size(),
                 "ByteSizeLong differs from the partial size");
  Message again;
  Check<Message>(again.ParsePartialFromString(first),
                 "its own partial serialisation does not parse");
  // A required field that was missing must still be missing, and one that was set must still be
  // set.
  Check<Message>(again.IsInitialized() == parsed.IsInitialized(),
                 "completeness changed on the way");
  std::string second;
  Check<Message>(again.SerializePartialToString(&second),
                 "the second partial message does not serialise");
  // Lite messages have no comparison; equal messages serialise equally.
  Check<Message>(first == second, "the partial round trip changed the message");
}

// Each check parses the input afresh, so a refusal by the checked parse does not keep the partial
// one from running.
template <class Message>
void CheckBytes(const std::string& input) {
  CheckCheckedParse<Message>(input);
  CheckPartialParse<Message>(input);
}

using CheckFunction = void (*)(const std::string&);

// Expands in tuple order, as MakeNames does, so one index selects the same type in both tables.
template <size_t... I>
constexpr std::array<CheckFunction, kMessages> MakeChecks(std::index_sequence<I...>) {
  return {&CheckBytes<std::tuple_element_t<I, AllMessages>>...};
}
// Taking the addresses instantiates the checks for all the types here, and callers need only an
// index.
constexpr std::array<CheckFunction, kMessages> kChecks =
    MakeChecks(std::make_index_sequence<kMessages>());

template <size_t... I>
std::array<std::string, kMessages> MakeNames(std::index_sequence<I...>) {
  return {std::tuple_element_t<I, AllMessages>().GetTypeName()...};
}

void Quiet(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

// The names are built on the first call and kept. The match is exact and case-sensitive on the
// full name: "Speed" becomes "com.quorvel.tessadon.hisi.Speed" and gives 12, its zero-based place
// in AllMessages.
int MessageIndex(const char* name) {
  static const std::array<std::string, kMessages> names =
      MakeNames(std::make_index_sequence<kMessages>());
  const std::string full = std::string("com.quorvel.tessadon.hisi.") + name;
  for (int i = 0; i < kMessages; ++i) {
    if (names[i] == full) return i;
  }
  std::fprintf(stderr, "no message type %s\n", name);
  std::abort();
}

// The index is used unchecked, so it must be one that MessageIndex returned. The string is built
// with an explicit length, which keeps zero bytes inside the input.
void CheckMessageBytes(int index, const uint8_t* data, size_t size) {
  kChecks[index](std::string(reinterpret_cast<const char*>(data), size));
}

// The handler applies to the whole process, so one call before the first input is enough.
void QuietRuntimeLog() { google::protobuf::SetLogHandler(&Quiet); }

}  // namespace tessadon_fuzz
