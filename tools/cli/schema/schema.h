// A schema of the camera: descriptors of every message, enumeration and
// method, held in a pool of its own, and a factory of messages built from
// them. main builds the one built into the tool and hands it to the commands.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessadon::cli {

class Schema {
 public:
  // The schema built into the tool. A damaged one ends the process.
  static std::unique_ptr<const Schema> BuiltIn();
  // The files of `set` (in any order): the last one with services holds
  // the schema's methods. Null (with *error) when they do not build.
  static std::unique_ptr<const Schema> FromDescriptorSet(
      const google::protobuf::FileDescriptorSet& set, std::string* error);
  // A FileDescriptorSet file, as protoc --descriptor_set_out --include_imports
  // writes it (with --include_source_info, describe shows the comments).
  static std::unique_ptr<const Schema> FromDescriptorSetFile(const std::string& path,
                                                             std::string* error);

  const google::protobuf::FileDescriptor* file() const { return file_; }
  const google::protobuf::DescriptorPool& pool() const { return pool_; }

  // Both services' methods, DeviceManagment first, each in index order.
  const std::vector<const google::protobuf::MethodDescriptor*>& methods() const {
    return methods_;
  }
  // A method by its bare name ("login"), "Service/method", "Service.method"
  // or its wire path; null when there is none.
  const google::protobuf::MethodDescriptor* FindMethod(std::string_view name) const;
  // A message by its short or full name; null when there is none.
  const google::protobuf::Descriptor* FindMessage(std::string_view name) const;
  // An enumeration by its short ("RotationE"), dotted ("RotationMessage.RotationE")
  // or full name; null when there is none.
  const google::protobuf::EnumDescriptor* FindEnum(std::string_view name) const;

  // The services by name ("DeviceManagment") or full name; null when none.
  const google::protobuf::ServiceDescriptor* FindService(std::string_view name) const;

  // "unknown method 'X' (did you mean Y?); see 'tessadon list'".
  std::string UnknownMethodText(std::string_view name) const;

  // What a name given on the command line names, of the kinds asked for.
  enum Kind : unsigned { kMethod = 1, kMessage = 2, kEnum = 4, kService = 8, kAll = 15 };
  struct Lookup {
    const google::protobuf::MethodDescriptor* method = nullptr;
    const google::protobuf::Descriptor* message = nullptr;
    const google::protobuf::EnumDescriptor* enumeration = nullptr;
    const google::protobuf::ServiceDescriptor* service = nullptr;
    // Several things of that name ("Mode": RecogMode.Mode, RecogPref.Mode).
    std::vector<std::string> ambiguous;
    // Nothing of that name: the names nearest to it.
    std::vector<std::string> suggestions;
    bool found() const { return method || message || enumeration || service; }
  };
  Lookup Find(std::string_view name, unsigned kinds) const;
  // Why Find found nothing, in words: "'Mode' is ambiguous: ..." or
  // "no message or method named 'X' (did you mean Y?)".
  // The names of those kinds that name one thing, in order, for completion.
  std::vector<std::string> Names(unsigned kinds) const;
  static std::string NotFoundText(std::string_view name, unsigned kinds, const Lookup& lookup);

  // A new, empty message of the given type.
  std::unique_ptr<google::protobuf::Message> NewMessage(
      const google::protobuf::Descriptor* type) const;

  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

 private:
  Schema();
  std::multimap<std::string, std::string> NameTable(unsigned kinds) const;

  google::protobuf::DescriptorPool pool_;
  const google::protobuf::FileDescriptor* file_ = nullptr;
  std::vector<const google::protobuf::MethodDescriptor*> methods_;
  mutable google::protobuf::DynamicMessageFactory factory_;
};

// The wire path of a method: "/package.Service/method".
std::string MethodPath(const google::protobuf::MethodDescriptor& method);

// "RotationMessage.RotationE" for a nested enumeration, "Status" for one at
// the top.
std::string EnumDisplayName(const google::protobuf::EnumDescriptor& type);

// A field whose value is a secret, never to be quoted: a login's password,
// and the bytes of RawData (the key of put_3des_key).
bool IsSecretField(const google::protobuf::FieldDescriptor& field);

}  // namespace tessadon::cli
