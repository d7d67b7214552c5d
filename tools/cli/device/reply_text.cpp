#include "cli/device/reply_text.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstdio>

#include "common/crypto/sha256.h"
#include "common/text/terminal_text.h"

namespace tessadon::cli {

namespace gpb = google::protobuf;

namespace {

constexpr std::size_t kMaxHexBytes = 64;

std::string FloatText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string ScalarText(const gpb::Message& message, const gpb::FieldDescriptor& field,
                       int index) {
  const gpb::Reflection& r = *message.GetReflection();
  const bool repeated = field.is_repeated();
  switch (field.cpp_type()) {
    case gpb::FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(repeated ? r.GetRepeatedInt32(message, &field, index)
                                     : r.GetInt32(message, &field));
    case gpb::FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(repeated ? r.GetRepeatedInt64(message, &field, index)
                                     : r.GetInt64(message, &field));
    case gpb::FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(repeated ? r.GetRepeatedUInt32(message, &field, index)
                                     : r.GetUInt32(message, &field));
    case gpb::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(repeated ? r.GetRepeatedUInt64(message, &field, index)
                                     : r.GetUInt64(message, &field));
    case gpb::FieldDescriptor::CPPTYPE_FLOAT:
      return FloatText(repeated ? r.GetRepeatedFloat(message, &field, index)
                                : r.GetFloat(message, &field));
    case gpb::FieldDescriptor::CPPTYPE_DOUBLE:
      return FloatText(repeated ? r.GetRepeatedDouble(message, &field, index)
                                : r.GetDouble(message, &field));
    case gpb::FieldDescriptor::CPPTYPE_BOOL:
      return (repeated ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field))
                 ? "true"
                 : "false";
    case gpb::FieldDescriptor::CPPTYPE_ENUM:
      return (repeated ? r.GetRepeatedEnum(message, &field, index) : r.GetEnum(message, &field))
          ->name();
    case gpb::FieldDescriptor::CPPTYPE_STRING: {
      const std::string value = repeated ? r.GetRepeatedString(message, &field, index)
                                         : r.GetString(message, &field);
      return field.type() == gpb::FieldDescriptor::TYPE_BYTES ? BytesForDisplay(value) : value;
    }
    case gpb::FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return {};
}

void AddRows(const gpb::Message& message, const std::string& prefix,
             std::vector<std::pair<std::string, std::string>>* rows) {
  std::vector<const gpb::FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);
  for (const gpb::FieldDescriptor* field : fields) {
    const std::string name = prefix + field->name();
    const gpb::Reflection& r = *message.GetReflection();
    if (field->is_repeated()) {
      const int count = r.FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        const std::string item = name + "[" + std::to_string(i) + "]";
        if (field->cpp_type() == gpb::FieldDescriptor::CPPTYPE_MESSAGE) {
          AddRows(r.GetRepeatedMessage(message, field, i), item + ".", rows);
        } else {
          rows->emplace_back(item, ScalarText(message, *field, i));
        }
      }
    } else if (field->cpp_type() == gpb::FieldDescriptor::CPPTYPE_MESSAGE) {
      AddRows(r.GetMessage(message, field), name + ".", rows);
    } else {
      rows->emplace_back(name, ScalarText(message, *field, 0));
    }
  }
}

}  // namespace

std::string BytesForDisplay(const std::string& bytes) {
  if (bytes.empty()) return "(0 bytes)";
  if (bytes.size() <= kMaxHexBytes) return tools::ToHex(bytes);
  return "(" + std::to_string(bytes.size()) + " bytes, sha256 " +
         tools::ToHex(tools::DigestBytes(tools::Sha256(bytes))) + ")";
}

std::vector<std::pair<std::string, std::string>> MessageRows(const gpb::Message& message) {
  std::vector<std::pair<std::string, std::string>> rows;
  AddRows(message, "", &rows);
  return rows;
}

std::string MessageToText(const gpb::Message& message) { return RowsToText(MessageRows(message)); }

std::string RowsToText(const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return "(empty)\n";
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string text;
  for (const auto& [name, value] : rows) {
    text += name;
    text.append(width - name.size() + 2, ' ');
    // A device's text, shown to a person.
    text += tools::EscapeForTerminal(value);
    text += '\n';
  }
  return text;
}

}  // namespace tessadon::cli
