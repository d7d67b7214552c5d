/*
 * Turns texts such as "login=5,delay=200" into one optional Fault per method, looked up by method
 * index. Add collects the parts in a local Fault and stores it last, so a rejected text changes
 * nothing. ManagementService::Run reads the table through For without a lock, so finish adding
 * before calls are served.
 */
#include "sim/server/fault_plan.h"

#include <charconv>
#include <optional>

#include "common/text/status_names.h"
#include "common/text/suggest.h"

namespace tessadon::sim {
namespace {

constexpr long kMaxDelayMs = 3600 * 1000;

// The whole text must be a number: "10ms" fails because parsing stops at the "m", and an empty or
// overflowing one fails through ec.
bool ParseNumber(std::string_view text, long* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseCode(std::string_view text, grpc::StatusCode* code) {
  std::optional<int> number = tools::ParseStatusCode(text);
  if (!number) return false;
  *code = static_cast<grpc::StatusCode>(*number);
  return true;
}

}  // namespace

std::string StatusCodeName(grpc::StatusCode code) {
  return tools::StatusCodeName(static_cast<int>(code));
}

bool FaultPlan::Add(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = "--fault " + std::string(text) + ": " + why;
    return false;
  };
  std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return fail("expected METHOD=CODE[,delay=MS]");
  std::string_view method = text.substr(0, equals);
  // Both "*" and an unknown name give a negative index, so the check below looks at the text too.
  int index = method == "*" ? -1 : MethodIndex(method);
  if (method != "*" && index < 0) {
    std::vector<std::string> names(Methods::kNames, Methods::kNames + Methods::kCount);
    return fail("no method is called \"" + std::string(method) + "\"" +
                tools::DidYouMean(tools::Suggest(method, names)));
  }
  Fault fault;
  std::string_view rest = text.substr(equals + 1);
  bool any = false;
  // Runs at least once, so the empty part of "login=" still goes through ParseCode. A repeated
  // delay overwrites the earlier one.
  while (!rest.empty() || !any) {
    std::size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (part.rfind("delay=", 0) == 0) {
      long ms = 0;
      if (!ParseNumber(part.substr(6), &ms) || ms < 0 || ms > kMaxDelayMs)
        return fail("the delay must be 0 to " + std::to_string(kMaxDelayMs) + " milliseconds");
      fault.delay = std::chrono::milliseconds(ms);
    } else {
      grpc::StatusCode code;
      if (fault.code || !ParseCode(part, &code))
        return fail("\"" + std::string(part) + "\" is not a gRPC status code");
      fault.code = code;
    }
    any = true;
  }
  // Replaces the old entry whole: "login=5" then "login=delay=10" leaves only the delay, and a
  // later "*" overwrites every method.
  if (index < 0) {
    for (auto& f : faults_) f = fault;
  } else {
    faults_[static_cast<std::size_t>(index)] = fault;
  }
  return true;
}

const Fault* FaultPlan::For(int method_index) const {
  if (method_index < 0 || method_index >= kMethodCount) return nullptr;
  const auto& fault = faults_[static_cast<std::size_t>(method_index)];
  return fault ? &*fault : nullptr;
}

}  // namespace tessadon::sim
