// The whole stored state of a device folder as JSON, for `status`: read
// only, and without secrets (no key bytes, no password hash or salt).
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tessadon::sim {

bool ReportState(const std::filesystem::path& state_dir, nlohmann::json* report,
                 std::string* error);

}  // namespace tessadon::sim
