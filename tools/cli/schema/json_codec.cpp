/*
 * Converts between JSON text and protobuf messages by descriptor, with error texts written for the
 * person who typed the request. A request passes ParseJson for syntax, then RequestChecker for
 * names, types and ranges, and only then protobuf's own JSON parser, which fills the message. The
 * earlier passes exist for their wording and field paths; the message comes from the last one
 * alone. Replies go the other way, through a lenient binary parse and MessageToJson. The functions
 * that take a method name find its input or output type in the Schema and hand over to the ones
 * that take a type.
 */
#include "cli/schema/json_codec.h"

#include <google/protobuf/util/json_util.h>
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "cli/schema/schema.h"
#include "common/text/suggest.h"

namespace tessadon::cli {

namespace gpb = google::protobuf;
using nlohmann::json;

namespace {

// Nesting a request may have; this schema needs three levels.
constexpr int kMaxDepth = 32;

std::string JoinPaths(const std::vector<std::string>& paths) {
  std::string joined;
  for (const std::string& path : paths) {
    if (!joined.empty()) joined += ", ";
    joined += path;
  }
  return joined;
}

// A nested enumeration is shown with its direct parent, as in "RotationMessage.RotationE", a form
// that Schema::FindEnum accepts.
std::string EnumName(const gpb::EnumDescriptor& type) {
  const gpb::Descriptor* parent = type.containing_type();
  return parent != nullptr ? parent->name() + "." + type.name() : type.name();
}

std::string EnumValues(const gpb::EnumDescriptor& type) {
  std::string text;
  for (int i = 0; i < type.value_count(); ++i) {
    if (i > 0) text += ", ";
    text += type.value(i)->name() + " = " + std::to_string(type.value(i)->number());
  }
  return text;
}

// "a string", "the number 7", "an object" for what the JSON holds.
std::string KindOf(const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "a list";
    case json::value_t::string: {
      std::string text = value.get_ref<const std::string&>();
      // The cut counts bytes and may split a UTF-8 character. The dump below replaces such a
      // fragment instead of throwing, and adds the quotes and escapes.
      if (text.size() > 24) text = text.substr(0, 24) + "...";
      // Enum cuts the first 11 characters, "the string ", off this text, so a change of wording
      // here has to be matched there.
      return "the string " + json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::null:
      return "null";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "the number " + value.dump();
    default:
      return "a value";
  }
}

// Only the kind, for a value that may be a secret: "a string", "a number".
std::string KindWithoutValue(const json& value) {
  if (value.is_string()) return "a string";
  if (value.is_number()) return "a number";
  if (value.is_boolean()) return "a boolean";
  // What is left for KindOf are objects, lists and null, whose descriptions show nothing of their
  // content.
  return KindOf(value);
}

std::string NumericTypeName(const gpb::FieldDescriptor& field) {
  switch (field.cpp_type()) {
    case gpb::FieldDescriptor::CPPTYPE_INT32:
      return "int32";
    case gpb::FieldDescriptor::CPPTYPE_INT64:
      return "int64";
    case gpb::FieldDescriptor::CPPTYPE_UINT32:
      return "uint32";
    case gpb::FieldDescriptor::CPPTYPE_UINT64:
      return "uint64";
    case gpb::FieldDescriptor::CPPTYPE_FLOAT:
      return "float";
    default:
      return "double";
  }
}

// Accepts the standard and the URL alphabet, with padding optional. "AP8=" has 3 characters and 1
// pad and passes, as does "AP8"; "AP8==" fails because 3 + 2 is not a multiple of 4. Empty text
// passes, as empty bytes.
bool IsBase64(const std::string& text) {
  std::size_t data = 0;
  std::size_t padding = 0;
  for (char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return false;  // '=' only at the end
    if (!letter && c != '+' && c != '/' && c != '-' && c != '_') return false;
    ++data;
  }
  if (padding > 2) return false;
  if (padding > 0 && (data + padding) % 4 != 0) return false;
  // A single character left over after groups of four carries 6 bits, too few for a byte.
  return data % 4 != 1;
}

// An integer of the field's range, from a JSON number or a decimal string
// (the mapping writes 64-bit numbers as strings).
bool CheckInteger(const gpb::FieldDescriptor& field, const json& value, std::string* why) {
  long double number = 0;
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // The library counts unsigned numbers as integers too, so the unsigned case is asked for
    // first; reading a value above the int64 range as signed would change it.
    number = value.is_number_unsigned() ? static_cast<long double>(value.get<std::uint64_t>())
                                        : static_cast<long double>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // A whole number written as a float is accepted: 5.0 passes and 5.5 is refused.
    if (std::floor(d) != d) {
      *why = value.dump() + " is not a whole number (" + NumericTypeName(field) + ")";
      return false;
    }
    number = d;
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    // Starts out false when nothing follows the sign, which refuses both "" and "-".
    bool digits = i < text.size();
    for (; i < text.size(); ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
    // The longest values in range, such as -9223372036854775808, take 20 characters. The cap also
    // keeps the text well within what std::stold can convert, so the call below has no reason to
    // throw.
    if (!digits || text.size() > 21) {
      *why = "expected a whole number (" + NumericTypeName(field) + "), got " + KindOf(value);
      return false;
    }
    number = std::stold(text);
  } else {
    *why = "expected a whole number (" + NumericTypeName(field) + "), got " + KindOf(value);
    return false;
  }
  // The unsigned types set only `high`, so their lower bound stays 0 and -1 is refused for them.
  long double low = 0;
  long double high = 0;
  switch (field.cpp_type()) {
    case gpb::FieldDescriptor::CPPTYPE_INT32:
      low = std::numeric_limits<std::int32_t>::min();
      high = std::numeric_limits<std::int32_t>::max();
      break;
    case gpb::FieldDescriptor::CPPTYPE_INT64:
      low = static_cast<long double>(std::numeric_limits<std::int64_t>::min());
      high = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
      break;
    case gpb::FieldDescriptor::CPPTYPE_UINT32:
      high = std::numeric_limits<std::uint32_t>::max();
      break;
    default:
      high = static_cast<long double>(std::numeric_limits<std::uint64_t>::max());
      break;
  }
  if (number < low || number > high) {
    // In the message below, the upper bound of uint64 is spelled out, because it does not fit the
    // long long that the other bounds are printed through.
    const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
    *why = shown + " is out of range for " + NumericTypeName(field) + " (" +
           std::to_string(static_cast<long long>(low)) + " to " +
           (field.cpp_type() == gpb::FieldDescriptor::CPPTYPE_UINT64
                ? std::string("18446744073709551615")
                : std::to_string(static_cast<long long>(high))) +
           ")";
    return false;
  }
  return true;
}

bool CheckFloat(const gpb::FieldDescriptor& field, const json& value, std::string* why) {
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // These three spellings are the JSON mapping's names for values that a JSON number cannot
    // express.
    if (text == "NaN" || text == "Infinity" || text == "-Infinity") return true;
    std::size_t used = 0;
    try {
      number = std::stod(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // std::stod stops at the first character it cannot use, so the whole text must have been
    // consumed: "1.5x" uses 3 of 4 and is refused. The finite test turns down other spellings that
    // stod takes, such as "inf".
    if (used == 0 || used != text.size() || !std::isfinite(number)) {
      *why = "expected a number (" + NumericTypeName(field) + "), got " + KindOf(value);
      return false;
    }
  } else {
    *why = "expected a number (" + NumericTypeName(field) + "), got " + KindOf(value);
    return false;
  }
  // A number such as 1e39 fits a double but not a float, whose largest value is about 3.4e38.
  // Double fields need no such test, as values beyond their range have been refused by now.
  if (field.cpp_type() == gpb::FieldDescriptor::CPPTYPE_FLOAT && std::isfinite(number) &&
      std::fabs(number) > FLT_MAX) {
    *why = (value.is_string() ? value.get<std::string>() : value.dump()) +
           " is out of range for float";
    return false;
  }
  return true;
}

// Walks a JSON value along a message descriptor and stops at the first thing that does not fit.
// Message handles an object and passes each value to Single, which comes back to Message for
// nested ones. Refuse writes the error and returns false, and that false is handed up unchanged,
// so the error of the innermost check is the one reported.
class RequestChecker {
 public:
  explicit RequestChecker(std::string* error) : error_(error) {}

  // `path` is where the object stands in the request, empty for the request itself, and grows as
  // the walk descends: "a", then "a[2]", then "a[2].b". Missing fields are looked for after the
  // given ones have passed, and are reported together.
  bool Message(const gpb::Descriptor& type, const json& value, const std::string& path,
               int depth) {
    if (!value.is_object()) {
      return Refuse(path, "expected a JSON object (" + type.name() + "), got " + KindOf(value));
    }
    // The request itself has depth 0, so objects down to depth 32 are taken and one at 33 is
    // refused. This also bounds the recursion.
    if (depth > kMaxDepth) return Refuse(path, "nested too deeply");
    for (const auto& [key, item] : value.items()) {
      const gpb::FieldDescriptor* field = FieldNamed(type, key);
      const std::string at = path.empty() ? key : path + "." + key;
      if (field == nullptr) {
        std::vector<std::string> names;
        for (int i = 0; i < type.field_count(); ++i) names.push_back(type.field(i)->name());
        // The path is already part of the text, so Refuse gets an empty one and adds no prefix.
        return Refuse({}, "unknown field " + at + tools::DidYouMean(tools::Suggest(key, names)) +
                              (names.empty() ? "; " + type.name() + " has no fields" : ""));
      }
      if (item.is_null()) continue;  // the mapping's "not set"
      if (field->is_repeated()) {
        if (!item.is_array()) {
          return Refuse(at, "expected a list, got " + KindOf(item));
        }
        for (std::size_t i = 0; i < item.size(); ++i) {
          const std::string element = at + "[" + std::to_string(i) + "]";
          // A list has no place for "not set", so null is refused here although it is accepted for
          // a whole field.
          if (item[i].is_null()) return Refuse(element, "null in a list");
          if (!Single(*field, item[i], element, depth)) return false;
        }
      } else if (!Single(*field, item, at, depth)) {
        return false;
      }
    }
    std::vector<std::string> missing;
    for (int i = 0; i < type.field_count(); ++i) {
      const gpb::FieldDescriptor& field = *type.field(i);
      if (!field.is_required()) continue;
      // A required field may be given under either of its names, as in FieldNamed. One given as
      // null still counts as missing.
      auto given = value.find(field.name());
      if (given == value.end()) given = value.find(field.json_name());
      if (given == value.end() || given->is_null()) missing.push_back(field.name());
    }
    if (!missing.empty()) {
      return Refuse(path, std::string("missing field") + (missing.size() > 1 ? "s " : " ") +
                              JoinPaths(missing));
    }
    return true;
  }

 private:
  static const gpb::FieldDescriptor* FieldNamed(const gpb::Descriptor& type,
                                                const std::string& key) {
    // The name in the schema comes first, then the JSON name, which by default is its camel-case
    // form: "some_field" is also found as "someField".
    if (const gpb::FieldDescriptor* field = type.FindFieldByName(key)) return field;
    for (int i = 0; i < type.field_count(); ++i) {
      if (type.field(i)->json_name() == key) return type.field(i);
    }
    return nullptr;
  }

  // Checks one value, be it a plain field or an element of a list. Only a message adds a level of
  // depth.
  bool Single(const gpb::FieldDescriptor& field, const json& value, const std::string& at,
              int depth) {
    std::string why;
    switch (field.cpp_type()) {
      case gpb::FieldDescriptor::CPPTYPE_MESSAGE:
        return Message(*field.message_type(), value, at, depth + 1);
      case gpb::FieldDescriptor::CPPTYPE_ENUM:
        return Enum(*field.enum_type(), value, at);
      case gpb::FieldDescriptor::CPPTYPE_INT32:
      case gpb::FieldDescriptor::CPPTYPE_INT64:
      case gpb::FieldDescriptor::CPPTYPE_UINT32:
      case gpb::FieldDescriptor::CPPTYPE_UINT64:
        // Refuse returns false, so the right-hand side records the reason and gives the result in
        // one expression.
        return CheckInteger(field, value, &why) || Refuse(at, why);
      case gpb::FieldDescriptor::CPPTYPE_FLOAT:
      case gpb::FieldDescriptor::CPPTYPE_DOUBLE:
        return CheckFloat(field, value, &why) || Refuse(at, why);
      case gpb::FieldDescriptor::CPPTYPE_BOOL:
        return value.is_boolean() || Refuse(at, "expected true or false, got " + KindOf(value));
      case gpb::FieldDescriptor::CPPTYPE_STRING:
        if (!value.is_string()) {
          // A wrong value in a secret field is described by its kind alone, so that a password
          // typed as a number does not show up in the error.
          const std::string got = IsSecretField(field) ? KindWithoutValue(value) : KindOf(value);
          return Refuse(at, field.type() == gpb::FieldDescriptor::TYPE_BYTES
                                ? "expected bytes as a base64 string, got " + got
                                : "expected a string, got " + got);
        }
        // Protobuf holds strings and bytes in the same C++ type, so the declared type has to tell
        // which fields need base64.
        if (field.type() == gpb::FieldDescriptor::TYPE_BYTES &&
            !IsBase64(value.get_ref<const std::string&>())) {
          return Refuse(at, "not base64 text (bytes are given in base64, e.g. \"AP8=\")");
        }
        return true;
    }
    return true;
  }

  bool Enum(const gpb::EnumDescriptor& type, const json& value, const std::string& at) {
    if (value.is_string()) {
      const std::string& name = value.get_ref<const std::string&>();
      if (type.FindValueByName(name) != nullptr) return true;
      std::vector<std::string> names;
      for (int i = 0; i < type.value_count(); ++i) names.push_back(type.value(i)->name());
      // The substr drops "the string " from KindOf, so the error reads: unknown value "FOO" of the
      // enumeration. The suggestion still works on the full name, not on the shortened one.
      return Refuse(at, "unknown value " + KindOf(value).substr(11) + " of " + EnumName(type) +
                            tools::DidYouMean(tools::Suggest(name, names)) + "; the values are " +
                            EnumValues(type));
    }
    if (value.is_number_integer() || value.is_number_unsigned()) {
      const bool fits = value.is_number_integer()
                            ? value.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                  value.get<std::int64_t>() <= std::numeric_limits<int>::max()
                            : value.get<std::uint64_t>() <= std::numeric_limits<int>::max();
      if (fits && type.FindValueByNumber(static_cast<int>(value.get<std::int64_t>())) != nullptr) {
        return true;
      }
      return Refuse(at, value.dump() + " is not a value of " + EnumName(type) +
                            "; the values are " + EnumValues(type));
    }
    return Refuse(at, "expected a value of " + EnumName(type) +
                          " (its name or number), got " + KindOf(value));
  }

  bool Refuse(const std::string& at, const std::string& why) {
    *error_ = at.empty() ? why : at + ": " + why;
    return false;
  }

  std::string* error_;
};

// Where a JSON syntax error is: "line 2, column 7".
std::string PlaceOf(std::string_view text, std::size_t byte) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The reason of the JSON library's message without its own framing:
// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax
// error while parsing object key - unexpected end of input; expected string
// literal" gives "unexpected end of input; expected string literal".
std::string SyntaxReason(const std::string& what) {
  const std::size_t dash = what.rfind(" - ");
  std::string reason = dash == std::string::npos ? "" : what.substr(dash + 3);
  // Without the dash the text after the last ": " serves, and failing that a fixed phrase.
  if (reason.empty()) {
    const std::size_t colon = what.rfind(": ");
    reason = colon == std::string::npos ? "not JSON" : what.substr(colon + 2);
  }
  // "invalid literal; last read: '"password":hunt'; expected '}'" quotes the
  // request, a password in it too; the place says where.
  const std::size_t quoted = reason.find("; last read: ");
  if (quoted != std::string::npos) {
    // Cuts out the quotation but keeps the expectation behind it: "invalid literal; last read:
    // 'x'; expected '}'" becomes "invalid literal; expected '}'". With no expectation after it,
    // the rest of the text goes.
    const std::size_t expected = reason.rfind("; expected ");
    reason.erase(quoted, expected != std::string::npos && expected > quoted ? expected - quoted
                                                                             : std::string::npos);
  }
  return reason;
}

bool ParseJson(std::string_view text, json* value, std::string* error) {
  // Blank input is answered here, since the library would report it as a syntax error, which helps
  // less than saying that the request is empty.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    *error = "the request is empty; expected a JSON object such as {}";
    return false;
  }
  try {
    *value = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    *error = "not valid JSON (" + PlaceOf(text, e.byte) + "): " + SyntaxReason(e.what());
    return false;
  } catch (const json::out_of_range&) {
    // A number beyond what a double holds, such as 1e400.
    *error = "not valid JSON: a number is too large";
    return false;
  } catch (const json::exception&) {
    *error = "not valid JSON";
    return false;
  }
  return true;
}

// Overwrites the string values of the parsed tree in place, down to kMaxDepth levels; keys are
// left as they are. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory
// that is about to be freed.
void WipeJson(json* value, int depth) {
  if (depth > kMaxDepth) return;
  if (value->is_string()) {
    std::string& text = value->get_ref<std::string&>();
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  } else if (value->is_structured()) {
    for (auto& item : *value) WipeJson(&item, depth + 1);
  }
}

// The parser's own message, kept only for what the check above lets through.
// Its text names internal types, so only the field's path is kept.
std::string ParserMessage(const gpb::util::Status& status) {
  std::string text(status.message());
  text = text.substr(0, text.find('\n'));
  std::string path;
  // Two shapes of message carry a path: "(a.b): reason" and "a.b: reason" both give "a.b".
  if (text.rfind("(", 0) == 0 && text.find("): ") != std::string::npos) {
    path = text.substr(1, text.find("): ") - 1);
  } else if (text.find(": ") != std::string::npos && text.find(": ") > 0) {
    path = text.substr(0, text.find(": "));
    // A space means that the part before the colon is prose and not a path, so it is dropped and
    // the general sentence stands alone.
    if (path.find(' ') != std::string::npos) path.clear();
  }
  return (path.empty() ? "" : path + ": ") + "a value that does not fit the field";
}

}  // namespace

// The text is parsed twice: once into a JSON tree for the checks and once by protobuf into the
// message. Both read the caller's text, which is not changed or wiped here. On failure the error
// starts with the message type, as in "invalid PlateInfoRequest: ...".
bool JsonToMessage(std::string_view text, gpb::Message* message, std::string* error) {
  const gpb::Descriptor& type = *message->GetDescriptor();
  const std::string prefix = "invalid " + type.name() + ": ";
  json value;
  std::string why;
  if (!ParseJson(text, &value, &why)) {
    *error = prefix + why;
    return false;
  }
  const bool checked = RequestChecker(&why).Message(type, value, "", 0);
  // Done before the result is looked at, so that the tree is wiped whether the check passed or
  // not. `why` is complete by then and does not refer to the tree.
  WipeJson(&value, 0);
  if (!checked) {
    *error = prefix + why;
    return false;
  }
  gpb::util::JsonParseOptions options;
  // Keeps the second parse as strict as the check: a field or enumeration name that is not in the
  // schema stays an error.
  options.ignore_unknown_fields = false;
  options.case_insensitive_enum_parsing = false;
  const gpb::util::Status status = gpb::util::JsonStringToMessage(
      gpb::StringPiece(text.data(), text.size()), message, options);
  if (!status.ok()) {
    // A required field the check lets through as absent (null) ends up here.
    std::vector<std::string> missing;
    message->FindInitializationErrors(&missing);
    *error = prefix + (missing.empty() ? ParserMessage(status)
                                       : std::string("missing required field") +
                                             (missing.size() > 1 ? "s " : " ") +
                                             JoinPaths(missing));
    return false;
  }
  std::vector<std::string> missing;
  // An ok status is not taken as proof that required fields are set, at any level. The message is
  // asked itself, so that the error can list the paths of those missing.
  message->FindInitializationErrors(&missing);
  if (!missing.empty()) {
    *error = prefix + "missing required field" + (missing.size() > 1 ? "s " : " ") +
             JoinPaths(missing);
    return false;
  }
  return true;
}

// The message is built from the descriptor at run time, so any type of the schema works. `bytes`
// is not touched when the JSON is refused.
bool JsonToMessageBytes(const Schema& schema, const gpb::Descriptor& type,
                        std::string_view json_text, std::string* bytes, std::string* error) {
  std::unique_ptr<gpb::Message> message = schema.NewMessage(&type);
  if (!JsonToMessage(json_text, message.get(), error)) return false;
  if (!message->SerializeToString(bytes)) {
    *error = "invalid " + type.name() + ": cannot be encoded";
    return false;
  }
  return true;
}

bool MessageBytesToJson(const Schema& schema, const gpb::Descriptor& type, std::string_view bytes,
                        std::string* json_text, std::string* error) {
  std::unique_ptr<gpb::Message> message = schema.NewMessage(&type);
  // The partial parse accepts a message without its required fields, so an incomplete reply is
  // still shown instead of being rejected as undecodable.
  if (!message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    *error = "the " + type.name() + " received does not decode";
    return false;
  }
  *json_text = MessageToJson(*message);
  return true;
}

bool JsonToRequestBytes(const Schema& schema, std::string_view method, std::string_view json_text,
                        std::string* bytes, std::string* error) {
  // The name may take any form that FindMethod knows, from the bare method to the wire path.
  // Requests are built from the method's input type, and ReplyBytesToJson decodes with its output
  // type.
  const gpb::MethodDescriptor* found = schema.FindMethod(method);
  if (found == nullptr) {
    *error = schema.UnknownMethodText(method);
    return false;
  }
  return JsonToMessageBytes(schema, *found->input_type(), json_text, bytes, error);
}

bool ReplyBytesToJson(const Schema& schema, std::string_view method, std::string_view bytes,
                      std::string* json_text, std::string* error) {
  const gpb::MethodDescriptor* found = schema.FindMethod(method);
  if (found == nullptr) {
    *error = schema.UnknownMethodText(method);
    return false;
  }
  return MessageBytesToJson(schema, *found->output_type(), bytes, json_text, error);
}

std::string MessageToJson(const gpb::Message& message, bool emit_defaults) {
  gpb::util::JsonPrintOptions options;
  // Prints field names as the schema spells them instead of in camel case. RequestChecker accepts
  // these names, so a printed message can serve as the model for a request.
  options.preserve_proto_field_names = true;
  // When set, primitive fields without a value are printed with their defaults instead of being
  // left out.
  options.always_print_primitive_fields = emit_defaults;
  std::string json_text;
  // Printing a message of the built-in schema cannot fail.
  (void)gpb::util::MessageToJsonString(message, &json_text, options);
  return json_text;
}

// Overwrites the contents of string and bytes fields in place, nested messages included. The
// fields stay set and keep their length, but hold zero bytes, so the message must not be sent or
// printed afterwards.
void WipeMessageStrings(gpb::Message* message) {
  const gpb::Reflection& r = *message->GetReflection();
  std::vector<const gpb::FieldDescriptor*> fields;
  // Lists the fields that are set, which means that MutableMessage below is not called for absent
  // submessages and so does not create them.
  r.ListFields(*message, &fields);
  std::string scratch;
  for (const gpb::FieldDescriptor* field : fields) {
    if (field->cpp_type() == gpb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < r.FieldSize(*message, field); ++i) {
          WipeMessageStrings(r.MutableRepeatedMessage(message, field, i));
        }
      } else {
        WipeMessageStrings(r.MutableMessage(message, field));
      }
      continue;
    }
    if (field->cpp_type() != gpb::FieldDescriptor::CPPTYPE_STRING) continue;
    const int count = field->is_repeated() ? r.FieldSize(*message, field) : 1;
    for (int i = 0; i < count; ++i) {
      // Reflection returns either a reference to the stored string or, where there is none to
      // refer to, a copy in `scratch`. Comparing addresses below tells the two apart.
      const std::string& value = field->is_repeated()
                                     ? r.GetRepeatedStringReference(*message, field, i, &scratch)
                                     : r.GetStringReference(*message, field, &scratch);
      // Only the message's own storage: never the scratch copy or a shared
      // default value.
      if (&value == &scratch || value.empty() ||
          (!field->is_repeated() && value.data() == field->default_value_string().data())) {
        continue;
      }
      // The reference is const, but the bytes belong to `message`, which the caller passed as
      // mutable. The size is left alone, so the string object stays consistent.
      OPENSSL_cleanse(const_cast<char*>(value.data()), value.size());
    }
  }
}

}  // namespace tessadon::cli
