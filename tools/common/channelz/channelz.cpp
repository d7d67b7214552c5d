#include "common/channelz/channelz.h"

#include <grpc/grpc.h>
#include <grpc/support/alloc.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tessadon::tools::channelz {
namespace {

// Bounds the pages read for one answer: far more connections than any
// descriptor limit leaves room for.
constexpr int kMaxPages = 10000;

// Channelz answers in JSON text that the caller frees; null on bad text.
nlohmann::json Parse(char* text) {
  if (text == nullptr) return nullptr;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  gpr_free(text);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

// A member of a JSON object; null when there is none.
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
  const std::string& text = value.get_ref<const std::string&>();
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::int64_t LatestServer() {
  // Servers are numbered in the order they were made.
  std::int64_t latest = 0;
  std::int64_t start = 0;
  for (int page = 0; page < kMaxPages; ++page) {
    nlohmann::json j = Parse(grpc_channelz_get_servers(start));
    const nlohmann::json& servers = Field(j, "server");
    if (!servers.is_array()) break;
    for (const auto& server : servers) {
      const std::int64_t id = Number(Field(Field(server, "ref"), "serverId"));
      latest = std::max(latest, id);
      start = std::max(start, id + 1);
    }
    if (Field(j, "end") == true || servers.empty()) break;
  }
  return latest;
}

std::vector<ServerSocket> ServerSockets(std::int64_t server, std::int64_t start,
                                        std::int64_t max) {
  std::vector<ServerSocket> sockets;
  if (server <= 0) return sockets;
  for (int page = 0; page < kMaxPages; ++page) {
    nlohmann::json j = Parse(grpc_channelz_get_server_sockets(
        static_cast<intptr_t>(server), static_cast<intptr_t>(start), static_cast<intptr_t>(max)));
    const nlohmann::json& refs = Field(j, "socketRef");
    if (!refs.is_array()) break;
    const std::int64_t page_start = start;
    for (const auto& ref : refs) {
      const std::int64_t id = Number(Field(ref, "socketId"));
      const nlohmann::json& named = Field(ref, "name");
      if (id <= 0 || !named.is_string()) continue;
      // The name is "chttp2 PEER"; peers hold no spaces.
      const std::string& name = named.get_ref<const std::string&>();
      const std::size_t space = name.rfind(' ');
      sockets.push_back({id, space == std::string::npos ? name : name.substr(space + 1)});
      start = std::max(start, id + 1);
    }
    if (max != 0 || start == page_start || Field(j, "end") == true) break;
  }
  return sockets;
}

}  // namespace tessadon::tools::channelz
