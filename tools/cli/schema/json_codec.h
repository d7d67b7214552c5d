// Requests and replies in Protocol Buffers' JSON mapping (bytes as base64,
// enumeration values by name, the schema's field names). A request is
// checked against its message first, so that a refusal names the field and
// the problem in the tool's words; the runtime's parser then builds it.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "cli/schema/schema.h"

namespace tessadon::cli {

// Fills `message` (empty, of a type of the schema) from `json`. Refuses text
// that is not one JSON object, an unknown field, a value of the wrong type
// or range, an unknown enumeration value and a missing required field;
// *error then names the offending field ("invalid RotationMessage:
// rotatione: 7 is not a value of RotationMessage.RotationE ...").
bool JsonToMessage(std::string_view json, google::protobuf::Message* message, std::string* error);

// Encodes `json` as the request of `method` (a name schema.FindMethod
// knows), as JsonToMessage does.
bool JsonToRequestBytes(const Schema& schema, std::string_view method, std::string_view json,
                        std::string* bytes, std::string* error);

// Decodes the wire bytes of `method`'s reply into JSON (one line).
bool ReplyBytesToJson(const Schema& schema, std::string_view method, std::string_view bytes,
                      std::string* json, std::string* error);

// The same two directions for any message of the schema.
bool JsonToMessageBytes(const Schema& schema, const google::protobuf::Descriptor& type,
                        std::string_view json, std::string* bytes, std::string* error);
bool MessageBytesToJson(const Schema& schema, const google::protobuf::Descriptor& type,
                        std::string_view bytes, std::string* json, std::string* error);

// JSON of a message held as a dynamic message; with `emit_defaults`, the
// fields that hold their default values (which the mapping leaves out) too.
std::string MessageToJson(const google::protobuf::Message& message, bool emit_defaults = false);

// Overwrites every string and bytes field that is set, in nested messages
// too: for requests that carried a password or a key.
void WipeMessageStrings(google::protobuf::Message* message);

}  // namespace tessadon::cli
