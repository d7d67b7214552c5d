// The camera's schema as built into the tool: descriptors of every message,
// enumeration and method, and a factory of messages built from them.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string_view>
#include <vector>

namespace tessadon::cli {

class Schema {
 public:
  // The one instance, built on first use from the embedded descriptor set.
  static const Schema& Get();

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

  // A new, empty message of the given type.
  std::unique_ptr<google::protobuf::Message> NewMessage(
      const google::protobuf::Descriptor* type) const;

  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

 private:
  Schema();

  google::protobuf::DescriptorPool pool_;
  const google::protobuf::FileDescriptor* file_ = nullptr;
  std::vector<const google::protobuf::MethodDescriptor*> methods_;
  mutable google::protobuf::DynamicMessageFactory factory_;
};

// The wire path of a method: "/package.Service/method".
std::string MethodPath(const google::protobuf::MethodDescriptor& method);

}  // namespace tessadon::cli
