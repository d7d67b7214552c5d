// Requests and replies in Protocol Buffers' JSON mapping (bytes as base64,
// enumeration values by name, the schema's field names), converted to and
// from the wire bytes the generated stubs carry.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace tessadon::cli {

// Encodes `json` as the request of `method` (a name Schema::FindMethod
// knows). Refuses an unknown method, text that is not a JSON object, an
// unknown field, a value of the wrong type and a missing required field;
// *error then names the offending field.
bool JsonToRequestBytes(std::string_view method, std::string_view json, std::string* bytes,
                        std::string* error);

// Decodes the wire bytes of `method`'s reply into JSON (one line).
bool ReplyBytesToJson(std::string_view method, std::string_view bytes, std::string* json,
                      std::string* error);

// The same two directions for any message of the schema.
bool JsonToMessageBytes(const google::protobuf::Descriptor& type, std::string_view json,
                        std::string* bytes, std::string* error);
bool MessageBytesToJson(const google::protobuf::Descriptor& type, std::string_view bytes,
                        std::string* json, std::string* error);

// JSON of a message held as a dynamic message.
std::string MessageToJson(const google::protobuf::Message& message);

}  // namespace tessadon::cli
