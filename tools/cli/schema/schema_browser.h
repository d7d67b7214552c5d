// Browsing a schema: the method list, descriptions of methods,
// messages, enumerations and services, and JSON skeletons of requests.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "cli/schema/schema.h"

namespace tessadon::cli {

// One line per method: "Service/method(Request) returns (Response)"; with a
// service name, that service's methods only. False (with *error, naming
// the nearest services) when there is no such service.
bool MethodListText(const Schema& schema, std::string_view service, std::string* text,
                    std::string* error);
// [{"service", "method", "path", "request", "response"}...]
bool MethodListJson(const Schema& schema, std::string_view service, nlohmann::ordered_json* json,
                    std::string* error);

// Describes a method, message, enumeration or service by name, or the whole
// schema when `name` is empty. False (with *error) for an unknown or an
// ambiguous name.
bool DescribeText(const Schema& schema, std::string_view name, std::string* text,
                  std::string* error);
bool DescribeJson(const Schema& schema, std::string_view name, nlohmann::ordered_json* json,
                  std::string* error);

// A JSON object with every field of the message (or of a method's request)
// set to its default or a placeholder, ready to be edited and sent.
bool MessageTemplate(const Schema& schema, std::string_view name, nlohmann::ordered_json* json,
                     std::string* error);

}  // namespace tessadon::cli
