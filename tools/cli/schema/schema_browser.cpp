/*
 * Turns a protobuf schema's descriptors into readable text or ordered JSON, and builds JSON
 * skeletons of messages. An entry point resolves a name through Schema, then hands the descriptor
 * to a helper that walks its fields, values or methods. The text and JSON helpers come in pairs
 * and draw on the same label, type, default and comment functions, so both outputs agree on those
 * details. Nothing is kept between calls. The caller's output is written only on success; a failed
 * lookup fills *error and leaves the output as it was.
 */
#include "cli/schema/schema_browser.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "cli/schema/schema.h"
#include "common/text/suggest.h"

namespace tessadon::cli {

namespace gpb = google::protobuf;
using nlohmann::ordered_json;

namespace {

// Nested messages never recurse in this schema, but a skeleton stops anyway.
constexpr int kMaxTemplateDepth = 8;

// The three words are all eight letters long, and MessageText relies on that: it pads only the
// type column, so a label of another length would push the later columns out of line.
std::string LabelName(const gpb::FieldDescriptor& field) {
  if (field.is_required()) return "required";
  if (field.is_repeated()) return "repeated";
  return "optional";
}

// An enumeration nested in a message is written as "Message.Enum", the form WholeSchemaText lists
// it under. Just the immediate parent is named, and message types get their short name. A scalar
// falls through to its schema keyword, such as "int32".
std::string TypeName(const gpb::FieldDescriptor& field) {
  if (field.message_type() != nullptr) return field.message_type()->name();
  if (field.enum_type() != nullptr) {
    const gpb::Descriptor* parent = field.enum_type()->containing_type();
    return parent != nullptr ? parent->name() + "." + field.enum_type()->name()
                             : field.enum_type()->name();
  }
  return field.type_name();
}

// The field's default (declared, else its type's) as a JSON value, in the
// JSON mapping's form: 64-bit numbers as strings, enumerations by name;
// null for a message.
ordered_json DefaultValueJson(const gpb::FieldDescriptor& field) {
  // Switching on the C++ type folds wire variants together: sint32 and sfixed32 land on INT32, and
  // bytes on STRING. Without a declared default the accessors give the type's own: zero, false, ""
  // or the first value of an enumeration.
  switch (field.cpp_type()) {
    case gpb::FieldDescriptor::CPPTYPE_ENUM:
      return field.default_value_enum()->name();
    case gpb::FieldDescriptor::CPPTYPE_STRING:
      return field.default_value_string();
    case gpb::FieldDescriptor::CPPTYPE_INT32:
      return field.default_value_int32();
    case gpb::FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(field.default_value_int64());
    case gpb::FieldDescriptor::CPPTYPE_UINT32:
      return field.default_value_uint32();
    case gpb::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(field.default_value_uint64());
    case gpb::FieldDescriptor::CPPTYPE_FLOAT:
      return field.default_value_float();
    case gpb::FieldDescriptor::CPPTYPE_DOUBLE:
      return field.default_value_double();
    case gpb::FieldDescriptor::CPPTYPE_BOOL:
      return field.default_value_bool();
    case gpb::FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  // Reached for message fields, which have no default; Skeleton expands those itself.
  return nullptr;
}

// The field's declared default (null when it has none).
ordered_json DefaultJson(const gpb::FieldDescriptor& field) {
  return field.has_default_value() ? DefaultValueJson(field) : ordered_json(nullptr);
}

// The default as the schema writes it: strings quoted, the rest as is.
std::string DefaultText(const gpb::FieldDescriptor& field) {
  // DefaultValueJson gives 64-bit numbers and enumeration names as JSON strings, so the JSON type
  // alone can't decide the quoting. An int64 default of 5 arrives as "5" and prints as 5, while a
  // string default of 5 keeps its quotes.
  const ordered_json value = DefaultJson(field);
  if (value.is_null()) return {};
  if (field.cpp_type() == gpb::FieldDescriptor::CPPTYPE_STRING) return value.dump();
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// "1 method", "26 methods".
std::string Count(int count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The comment written before a declaration, "" when the schema came
// without its comments.
template <class Descriptor>
std::string CommentOf(const Descriptor& descriptor) {
  gpb::SourceLocation location;
  if (!descriptor.GetSourceLocation(&location)) return {};
  // A declaration with nothing written before it falls back to the comment that follows it.
  const std::string& written =
      location.leading_comments.empty() ? location.trailing_comments : location.leading_comments;
  // "// text" leaves " text" per line: the space after the slashes goes.
  std::string comment;
  std::size_t start = 0;
  // Works line by line: " first\n second\n" becomes "first\nsecond". One space at most is dropped
  // per line, so deeper indentation inside a comment survives. A last line without a newline sets
  // start past the end, which ends the loop.
  while (start < written.size()) {
    std::size_t end = written.find('\n', start);
    if (end == std::string::npos) end = written.size();
    if (written[start] == ' ') ++start;
    // The separator goes in only once there is text, so blank lines at the top vanish while those
    // in the middle stay: "a", blank, "b" gives "a\n\nb".
    if (!comment.empty()) comment += '\n';
    comment.append(written, start, end - start);
    start = end + 1;
  }
  while (!comment.empty() && (comment.back() == '\n' || comment.back() == ' ')) comment.pop_back();
  return comment;
}

// The comment as "// " lines at `indent`.
template <class Descriptor>
std::string CommentText(const Descriptor& descriptor, const std::string& indent) {
  const std::string comment = CommentOf(descriptor);
  if (comment.empty()) return {};
  std::string text;
  std::size_t start = 0;
  // CommentOf has trimmed the end, so the last line has no newline after it: end becomes the size,
  // start the size plus one, and the loop stops without an extra empty line.
  while (start <= comment.size()) {
    std::size_t end = comment.find('\n', start);
    if (end == std::string::npos) end = comment.size();
    const std::string line = comment.substr(start, end - start);
    // A blank line becomes a bare "//" with no trailing space.
    text += indent + "//" + (line.empty() ? "" : " " + line) + "\n";
    start = end + 1;
  }
  return text;
}

// Adds "comment" to a JSON description when the schema has one.
template <class Descriptor>
void AddComment(const Descriptor& descriptor, ordered_json* json) {
  std::string comment = CommentOf(descriptor);
  if (!comment.empty()) (*json)["comment"] = std::move(comment);
}

// Uses short names throughout and adds no newline; callers end the line themselves.
std::string Signature(const gpb::MethodDescriptor& method) {
  return method.service()->name() + "/" + method.name() + "(" + method.input_type()->name() +
         ") returns (" + method.output_type()->name() + ")";
}

// Serves both top-level enumerations, with an empty indent, and those nested in a message, with
// two spaces. Values and their comments sit two columns deeper than the heading.
std::string EnumText(const gpb::EnumDescriptor& type, const std::string& indent) {
  std::string text = CommentText(type, indent) + indent + "enum " + type.name() + "  (" +
                     type.full_name() + ")\n";
  for (int i = 0; i < type.value_count(); ++i) {
    text += CommentText(*type.value(i), indent + "  ");
    text += indent + "  " + type.value(i)->name() + " = " +
            std::to_string(type.value(i)->number()) + "\n";
  }
  return text;
}

std::string MessageText(const gpb::Descriptor& type) {
  std::string text =
      CommentText(type, "") + "message " + type.name() + "  (" + type.full_name() + ")\n";
  if (type.field_count() == 0) text += "  (no fields)\n";
  // A first pass finds the widest type name so that the second can line up the field names. With a
  // widest type of 10 characters, "int32" is followed by 10 - 5 + 2 = 7 spaces.
  std::size_t type_width = 0;
  for (int i = 0; i < type.field_count(); ++i) {
    type_width = std::max(type_width, TypeName(*type.field(i)).size());
  }
  for (int i = 0; i < type.field_count(); ++i) {
    const gpb::FieldDescriptor& field = *type.field(i);
    char number[16];
    // Four columns for the number and two spaces put the label at column six, which is why the
    // field's comment is indented by six. The largest protobuf field number has nine digits, so
    // the text fits the buffer.
    std::snprintf(number, sizeof number, "%4d  ", field.number());
    text += CommentText(field, "      ");
    std::string line = number + LabelName(field) + "  " + TypeName(field);
    line.append(type_width - TypeName(field).size() + 2, ' ');
    line += field.name();
    // Empty means that no default is declared. A declared empty string comes back as two quote
    // marks, so it is still shown.
    const std::string default_text = DefaultText(field);
    if (!default_text.empty()) line += "  [default = " + default_text + "]";
    text += line + "\n";
  }
  for (int i = 0; i < type.enum_type_count(); ++i) text += EnumText(*type.enum_type(i), "  ");
  return text;
}

ordered_json EnumJson(const gpb::EnumDescriptor& type) {
  ordered_json values = ordered_json::array();
  for (int i = 0; i < type.value_count(); ++i) {
    // A braced list of pairs that each start with a string becomes a JSON object, so each value is
    // an object with "name" and "number". The comment is then added in place, through the element
    // just pushed.
    values.push_back({{"name", type.value(i)->name()}, {"number", type.value(i)->number()}});
    AddComment(*type.value(i), &values.back());
  }
  ordered_json json = {{"kind", "enum"}, {"name", type.full_name()}, {"values", values}};
  AddComment(type, &json);
  return json;
}

ordered_json MessageJson(const gpb::Descriptor& type) {
  ordered_json fields = ordered_json::array();
  for (int i = 0; i < type.field_count(); ++i) {
    const gpb::FieldDescriptor& field = *type.field(i);
    ordered_json entry = {{"number", field.number()},
                          {"name", field.name()},
                          {"label", LabelName(field)},
                          {"type", TypeName(field)}};
    ordered_json default_value = DefaultJson(field);
    // The key is left out when the schema declares no default, so a reader can tell that from a
    // declared zero or empty string.
    if (!default_value.is_null()) entry["default"] = std::move(default_value);
    AddComment(field, &entry);
    fields.push_back(entry);
  }
  ordered_json json = {{"kind", "message"}, {"name", type.full_name()}, {"fields", fields}};
  AddComment(type, &json);
  // "enums" appears only for a message that has nested enumerations, so consumers must allow for
  // its absence.
  if (type.enum_type_count() > 0) {
    json["enums"] = ordered_json::array();
    for (int i = 0; i < type.enum_type_count(); ++i) {
      json["enums"].push_back(EnumJson(*type.enum_type(i)));
    }
  }
  return json;
}

ordered_json MethodJson(const gpb::MethodDescriptor& method) {
  // The messages are given by short name only; DescribeJson adds their fields when a single method
  // is asked for.
  ordered_json json = {{"service", method.service()->name()},
                       {"method", method.name()},
                       {"path", MethodPath(method)},
                       {"request", method.input_type()->name()},
                       {"response", method.output_type()->name()}};
  AddComment(method, &json);
  return json;
}

// Declared ahead because FieldSkeleton and Skeleton call each other.
ordered_json Skeleton(const gpb::Descriptor& type, int depth);

// Calls DefaultValueJson rather than DefaultJson: a skeleton needs a value for every field, so a
// field without a declared default gets its type's own, such as 0, instead of null.
ordered_json FieldSkeleton(const gpb::FieldDescriptor& field, int depth) {
  if (field.cpp_type() == gpb::FieldDescriptor::CPPTYPE_MESSAGE)
    return Skeleton(*field.message_type(), depth + 1);
  return DefaultValueJson(field);
}

ordered_json Skeleton(const gpb::Descriptor& type, int depth) {
  ordered_json json = ordered_json::object();
  // The top message is depth 0 and each nested one adds 1, so depths 0 to 8 are filled in and a
  // message at depth 9 comes out as {}. This bounds the output even for a message that contains
  // itself.
  if (depth > kMaxTemplateDepth) return json;
  for (int i = 0; i < type.field_count(); ++i) {
    const gpb::FieldDescriptor& field = *type.field(i);
    ordered_json value = FieldSkeleton(field, depth);
    // A repeated field gets one sample element to copy or delete. The explicit array() makes the
    // list unambiguous, as bare braces around a value can be read as a plain copy.
    json[field.name()] = field.is_repeated() ? ordered_json::array({value}) : value;
  }
  return json;
}

std::string WholeSchemaText(const Schema& schema) {
  std::string text = "package " + schema.file()->package() + "\n\n";
  for (int s = 0; s < schema.file()->service_count(); ++s) {
    const gpb::ServiceDescriptor& service = *schema.file()->service(s);
    text += "service " + service.name() + "  (" + Count(service.method_count(), "method") + ")\n";
  }
  text += "\nmessages:\n";
  for (int i = 0; i < schema.file()->message_type_count(); ++i) {
    text += "  " + schema.file()->message_type(i)->name() + "\n";
  }
  text += "\nenumerations:\n";
  for (int i = 0; i < schema.file()->enum_type_count(); ++i) {
    text += "  " + schema.file()->enum_type(i)->name() + "\n";
  }
  // Nested enumerations follow the top-level ones under the same heading, prefixed with their
  // message: an enumeration E inside M is listed as "M.E".
  for (int i = 0; i < schema.file()->message_type_count(); ++i) {
    const gpb::Descriptor& message = *schema.file()->message_type(i);
    for (int e = 0; e < message.enum_type_count(); ++e) {
      text += "  " + message.name() + "." + message.enum_type(e)->name() + "\n";
    }
  }
  return text;
}

std::string ServiceNames(const Schema& schema) {
  std::vector<std::string> names;
  for (int s = 0; s < schema.file()->service_count(); ++s) {
    names.push_back(schema.file()->service(s)->name());
  }
  return tools::JoinAlternatives(names);
}

// One callable made of several lambdas, one per kind of descriptor.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide: lets a caller write Overloaded{lambda, lambda} without naming the lambdas'
// types, which can't be spelled out.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Looks `name` up as a method, a message, an enum and a service, in that
// order, and hands the first it names to `describe`. False with *error when
// it names none or several.
template <typename Describe>
bool DescribeNamed(const Schema& schema, std::string_view name, Describe&& describe,
                   std::string* error) {
  const Schema::Lookup found = schema.Find(name, Schema::kAll);
  // Each branch passes a different descriptor type, so overload resolution picks the matching
  // lambda at compile time. A callable passed as `describe` must therefore accept all four types.
  if (found.method != nullptr) {
    describe(*found.method);
  } else if (found.message != nullptr) {
    describe(*found.message);
  } else if (found.enumeration != nullptr) {
    describe(*found.enumeration);
  } else if (found.service != nullptr) {
    describe(*found.service);
  } else {
    *error = Schema::NotFoundText(name, Schema::kAll, found);
    return false;
  }
  return true;
}

// The methods to list: all, or those of one service.
bool ListedMethods(const Schema& schema, std::string_view service,
                   std::vector<const gpb::MethodDescriptor*>* methods, std::string* error) {
  const gpb::ServiceDescriptor* only = nullptr;
  // An empty service name means no filter, and then this function can't fail.
  if (!service.empty()) {
    const Schema::Lookup found = schema.Find(service, Schema::kService);
    if (found.service == nullptr) {
      *error = "no service named '" + std::string(service) + "'" +
               tools::DidYouMean(found.suggestions) + "; the services are " + ServiceNames(schema);
      return false;
    }
    only = found.service;
  }
  for (const gpb::MethodDescriptor* method : schema.methods()) {
    // Comparing addresses is enough, since a descriptor pool holds one descriptor per service.
    // Methods are appended in the schema's order and the vector isn't cleared, so callers pass an
    // empty one.
    if (only == nullptr || method->service() == only) methods->push_back(method);
  }
  return true;
}

}  // namespace

bool MethodListText(const Schema& schema, std::string_view service, std::string* text,
                    std::string* error) {
  std::vector<const gpb::MethodDescriptor*> methods;
  // On an unknown service this returns before *text is cleared, so the caller's string is
  // unchanged.
  if (!ListedMethods(schema, service, &methods, error)) return false;
  text->clear();
  for (const gpb::MethodDescriptor* method : methods) *text += Signature(*method) + "\n";
  return true;
}

bool MethodListJson(const Schema& schema, std::string_view service, ordered_json* json,
                    std::string* error) {
  std::vector<const gpb::MethodDescriptor*> methods;
  if (!ListedMethods(schema, service, &methods, error)) return false;
  *json = ordered_json::array();
  for (const gpb::MethodDescriptor* method : methods) json->push_back(MethodJson(*method));
  return true;
}

bool DescribeText(const Schema& schema, std::string_view name, std::string* text,
                  std::string* error) {
  if (name.empty()) {
    *text = WholeSchemaText(schema);
    return true;
  }
  // The lambdas write through `text` by reference and run before DescribeNamed returns. A method
  // shows its comment, signature and path, then its request and response messages in full, so a
  // message used for both is printed twice.
  return DescribeNamed(
      schema, name,
      Overloaded{
          [&](const gpb::MethodDescriptor& method) {
            *text = CommentText(method, "") + "rpc " + Signature(method) + "\npath " +
                    MethodPath(method) + "\n\n" +
                    MessageText(*method.input_type()) + "\n" + MessageText(*method.output_type());
          },
          [&](const gpb::Descriptor& message) { *text = MessageText(message); },
          [&](const gpb::EnumDescriptor& type) { *text = EnumText(type, ""); },
          [&](const gpb::ServiceDescriptor& service) {
            *text = CommentText(service, "") + "service " + service.name() + "  (" +
                    service.full_name() + ")\n";
            // The number shown is the method's index within its service, counted from 0. Comments
            // are indented by five, two spaces plus one digit plus two spaces, so they line up
            // with the signatures for indexes 0 to 9.
            for (int m = 0; m < service.method_count(); ++m) {
              text->append(CommentText(*service.method(m), "     "));
              text->append("  " + std::to_string(m) + "  " + Signature(*service.method(m)) + "\n");
            }
          }},
      error);
}

bool DescribeJson(const Schema& schema, std::string_view name, ordered_json* json,
                  std::string* error) {
  if (name.empty()) {
    ordered_json messages = ordered_json::array();
    for (int i = 0; i < schema.file()->message_type_count(); ++i) {
      messages.push_back(MessageJson(*schema.file()->message_type(i)));
    }
    // Holds top-level enumerations only; nested ones are already inside their message's "enums".
    ordered_json enums = ordered_json::array();
    for (int i = 0; i < schema.file()->enum_type_count(); ++i) {
      enums.push_back(EnumJson(*schema.file()->enum_type(i)));
    }
    ordered_json methods;
    std::string unused;
    // An empty service name lists all methods and has no failing path, so the result and the error
    // text are ignored.
    MethodListJson(schema, {}, &methods, &unused);
    *json = {{"package", schema.file()->package()},
             {"methods", methods},
             {"messages", messages},
             {"enums", enums}};
    return true;
  }
  // Each lambda replaces *json whole before adding to it, so nothing of the caller's old value
  // remains. A method's "request" and "response" keep the short names, and the fields go under
  // separate keys.
  return DescribeNamed(
      schema, name,
      Overloaded{[&](const gpb::MethodDescriptor& method) {
                   *json = MethodJson(method);
                   (*json)["kind"] = "method";
                   (*json)["request_fields"] = MessageJson(*method.input_type())["fields"];
                   (*json)["response_fields"] = MessageJson(*method.output_type())["fields"];
                 },
                 [&](const gpb::Descriptor& message) { *json = MessageJson(message); },
                 [&](const gpb::EnumDescriptor& type) { *json = EnumJson(type); },
                 [&](const gpb::ServiceDescriptor& service) {
                   ordered_json methods = ordered_json::array();
                   for (int m = 0; m < service.method_count(); ++m) {
                     methods.push_back(MethodJson(*service.method(m)));
                   }
                   *json = {
                       {"kind", "service"}, {"name", service.full_name()}, {"methods", methods}};
                   AddComment(service, json);
                 }},
      error);
}

bool MessageTemplate(const Schema& schema, std::string_view name, ordered_json* json,
                     std::string* error) {
  // The same mask goes to the lookup and to the error text, so the message speaks of the kinds
  // that were searched.
  const unsigned kinds = Schema::kMessage | Schema::kMethod;
  const Schema::Lookup found = schema.Find(name, kinds);
  // A message wins over a method; for a method the skeleton is that of its request, the part a
  // caller has to fill in.
  const gpb::Descriptor* type =
      found.message != nullptr ? found.message
                               : found.method != nullptr ? found.method->input_type() : nullptr;
  if (type == nullptr) {
    *error = Schema::NotFoundText(name, kinds, found);
    return false;
  }
  *json = Skeleton(*type, 0);
  return true;
}

}  // namespace tessadon::cli
