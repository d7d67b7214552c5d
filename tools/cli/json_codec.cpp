/*
 * Converts between JSON text and Protocol Buffers wire bytes, using message types looked up in the
 * schema at run time. The two method-level functions find a method's descriptor and hand its input
 * or output type to the type-level ones, which create an empty message, fill it from one format
 * and write it out in the other. A failure returns false with the reason in *error, and nothing is
 * kept between calls.
 */
#include "cli/json_codec.h"

#include <google/protobuf/util/json_util.h>

#include <memory>
#include <vector>

#include "cli/schema.h"

namespace tessadon::cli {

namespace gpb = google::protobuf;

namespace {

std::string JoinPaths(const std::vector<std::string>& paths) {
  std::string joined;
  for (const std::string& path : paths) {
    if (!joined.empty()) joined += ", ";
    joined += path;
  }
  return joined;
}

// The parser says "(path): what", ": what" or "path: Cannot find field.";
// this keeps the field's path in front and the first line of the rest.
std::string ParserMessage(const gpb::util::Status& status) {
  // The text is cut down in steps: first line, then prefix, then suffix. A status without a
  // message falls back to its ToString form, so that there is still a reason to show.
  std::string text(status.message());
  if (text.empty()) return status.ToString();
  text = text.substr(0, text.find('\n'));
  if (text.rfind(": ", 0) == 0) {
    text.erase(0, 2);
  } else if (text[0] == '(') {
    const std::size_t close = text.find("): ");
    // For "(a.b): bad value", close is 4: characters 1 to 3 give "a.b" and those from 5 on give ":
    // bad value", joined as "a.b: bad value".
    if (close != std::string::npos) text = text.substr(1, close - 1) + text.substr(close + 1);
  }
  const std::string unknown = ": Cannot find field.";
  // The strict > leaves a bare suffix alone, as it has no path to name. "a.b: Cannot find field."
  // becomes "unknown field a.b".
  if (text.size() > unknown.size() &&
      text.compare(text.size() - unknown.size(), unknown.size(), unknown) == 0) {
    text = "unknown field " + text.substr(0, text.size() - unknown.size());
  }
  return text;
}

}  // namespace

bool JsonToMessageBytes(const gpb::Descriptor& type, std::string_view json, std::string* bytes,
                        std::string* error) {
  std::unique_ptr<gpb::Message> message = Schema::Get().NewMessage(&type);
  gpb::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  options.case_insensitive_enum_parsing = false;
  const gpb::util::Status status = gpb::util::JsonStringToMessage(
      gpb::StringPiece(json.data(), json.size()), message.get(), options);
  if (!status.ok()) {
    *error = "invalid " + type.name() + ": " + ParserMessage(status);
    return false;
  }
  // Gathers the paths of the unset required fields so that one error names them together: a and
  // b.c give "missing required fields a, b.c". This comes before serializing, which expects a
  // complete message.
  std::vector<std::string> missing;
  message->FindInitializationErrors(&missing);
  if (!missing.empty()) {
    *error = "invalid " + type.name() + ": missing required field" +
             (missing.size() > 1 ? "s " : " ") + JoinPaths(missing);
    return false;
  }
  if (!message->SerializeToString(bytes)) {
    *error = "invalid " + type.name() + ": cannot be encoded";
    return false;
  }
  return true;
}

bool MessageBytesToJson(const gpb::Descriptor& type, std::string_view bytes, std::string* json,
                        std::string* error) {
  std::unique_ptr<gpb::Message> message = Schema::Get().NewMessage(&type);
  // The partial parse accepts a reply that lacks required fields, so it can still be shown;
  // malformed wire data fails.
  if (!message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    *error = "the " + type.name() + " received does not decode";
    return false;
  }
  *json = MessageToJson(*message);
  return true;
}

bool JsonToRequestBytes(std::string_view method, std::string_view json, std::string* bytes,
                        std::string* error) {
  const gpb::MethodDescriptor* found = Schema::Get().FindMethod(method);
  if (found == nullptr) {
    *error = "unknown method '" + std::string(method) + "' (see 'tessadon list')";
    return false;
  }
  return JsonToMessageBytes(*found->input_type(), json, bytes, error);
}

bool ReplyBytesToJson(std::string_view method, std::string_view bytes, std::string* json,
                      std::string* error) {
  const gpb::MethodDescriptor* found = Schema::Get().FindMethod(method);
  if (found == nullptr) {
    *error = "unknown method '" + std::string(method) + "'";
    return false;
  }
  return MessageBytesToJson(*found->output_type(), bytes, json, error);
}

std::string MessageToJson(const gpb::Message& message) {
  gpb::util::JsonPrintOptions options;
  // Without this the printer would turn a name such as plate_info into plateInfo.
  options.preserve_proto_field_names = true;
  std::string json;
  // Printing a message of the built-in schema cannot fail.
  (void)gpb::util::MessageToJsonString(message, &json, options);
  return json;
}

}  // namespace tessadon::cli
