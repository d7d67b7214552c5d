#include "common/metrics/grpc_connections.h"

#include <grpc/grpc.h>
#include <grpc/support/alloc.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

namespace tessadon::tools::metrics {
namespace {

// Bounds the pages read for one answer: far more connections than any
// descriptor limit leaves room for.
constexpr int kMaxPages = 10000;

// Channelz answers in JSON text that the caller frees; null on bad text.
nlohmann::json Channelz(char* text) {
  if (text == nullptr) return nullptr;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  gpr_free(text);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

const nlohmann::json& Field(const nlohmann::json& object, const char* key) {
  static const nlohmann::json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// Channelz writes 64-bit numbers as strings ("socketId": "12").
std::int64_t Number(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return 0;
  try {
    return std::stoll(value.get_ref<const std::string&>());
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

ServerConnections::ServerConnections() {
  // Servers are numbered in the order they were made; the last one is ours.
  std::int64_t start = 0;
  for (int page = 0; page < kMaxPages; ++page) {
    nlohmann::json j = Channelz(grpc_channelz_get_servers(start));
    const nlohmann::json& servers = Field(j, "server");
    if (!servers.is_array()) break;
    for (const auto& server : servers) {
      const std::int64_t id = Number(Field(Field(server, "ref"), "serverId"));
      server_ = std::max(server_, id);
      start = std::max(start, id + 1);
    }
    if (Field(j, "end") == true || servers.empty()) break;
  }
}

std::int64_t ServerConnections::Open() const {
  if (server_ == 0) return 0;
  std::int64_t open = 0;
  std::int64_t start = 0;
  for (int page = 0; page < kMaxPages; ++page) {
    nlohmann::json j = Channelz(grpc_channelz_get_server_sockets(
        static_cast<intptr_t>(server_), static_cast<intptr_t>(start), 0));
    const nlohmann::json& refs = Field(j, "socketRef");
    if (!refs.is_array()) break;
    const std::int64_t page_start = start;
    for (const auto& ref : refs) {
      const std::int64_t id = Number(Field(ref, "socketId"));
      if (id <= 0) continue;
      ++open;
      start = std::max(start, id + 1);
    }
    if (start == page_start || Field(j, "end") == true) break;
  }
  return open;
}

}  // namespace tessadon::tools::metrics
