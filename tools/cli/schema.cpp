/*
 * Loads the embedded descriptor set into a pool and answers lookups of methods, messages and
 * enumerations by name. The constructor builds the files and collects the methods; the lookups
 * then work on the last file built, with short names completed by its package. NewMessage makes
 * messages from the same descriptors, so code that has a method's input or output type can fill or
 * decode it without generated classes.
 */
#include "cli/schema.h"

#include <google/protobuf/descriptor.pb.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace tessadon::cli {

extern const unsigned char kSchemaDescriptorSet[];
extern const std::size_t kSchemaDescriptorSetSize;

namespace gpb = google::protobuf;

namespace {

// With package "a.b", "a.b.M" stays as it is, while "M" and "M.E" become "a.b.M" and "a.b.M.E".
// The dot alone decides nothing, since nested names have one too.
std::string WithPackage(const gpb::FileDescriptor* file, std::string_view name) {
  if (name.find('.') != std::string_view::npos &&
      name.substr(0, file->package().size()) == file->package()) {
    return std::string(name);
  }
  return file->package() + "." + std::string(name);
}

}  // namespace

Schema::Schema() : factory_(&pool_) {
  gpb::FileDescriptorSet set;
  if (!set.ParseFromArray(kSchemaDescriptorSet, static_cast<int>(kSchemaDescriptorSetSize))) {
    std::cerr << "tessadon: the built-in schema is damaged\n";
    std::abort();
  }
  for (const gpb::FileDescriptorProto& proto : set.file()) {
    // BuildFile needs a file's imports in the pool already, so the set must list dependencies
    // first. file_ ends up as the last file, the one whose services and package are used.
    file_ = pool_.BuildFile(proto);
    if (file_ == nullptr) {
      std::cerr << "tessadon: the built-in schema does not load\n";
      std::abort();
    }
  }
  for (int s = 0; s < file_->service_count(); ++s) {
    const gpb::ServiceDescriptor* service = file_->service(s);
    for (int m = 0; m < service->method_count(); ++m) methods_.push_back(service->method(m));
  }
}

const Schema& Schema::Get() {
  // Initialised once even when threads race for it, and never deleted, so descriptors handed out
  // stay valid until the process ends.
  static const Schema* schema = new Schema();
  return *schema;
}

const gpb::MethodDescriptor* Schema::FindMethod(std::string_view name) const {
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  for (const gpb::MethodDescriptor* method : methods_) {
    // A bare name shared by two services gives the first in methods_ order; the longer forms tell
    // them apart.
    if (name == method->name()) return method;
    const std::string& service = method->service()->name();
    const std::string& full = method->service()->full_name();
    for (const std::string* prefix : {&service, &full}) {
      // The length test comes first, so the separator can be read at prefix->size() without
      // running past the name.
      if (name.size() == prefix->size() + 1 + method->name().size() &&
          name.substr(0, prefix->size()) == *prefix &&
          (name[prefix->size()] == '/' || name[prefix->size()] == '.') &&
          name.substr(prefix->size() + 1) == method->name()) {
        return method;
      }
    }
  }
  return nullptr;
}

const gpb::Descriptor* Schema::FindMessage(std::string_view name) const {
  return pool_.FindMessageTypeByName(WithPackage(file_, name));
}

const gpb::EnumDescriptor* Schema::FindEnum(std::string_view name) const {
  if (const gpb::EnumDescriptor* found = pool_.FindEnumTypeByName(WithPackage(file_, name))) {
    return found;
  }
  // A nested enumeration by its short name alone, when that is unambiguous.
  const gpb::EnumDescriptor* match = nullptr;
  for (int i = 0; i < file_->message_type_count(); ++i) {
    const gpb::Descriptor* message = file_->message_type(i);
    for (int e = 0; e < message->enum_type_count(); ++e) {
      if (message->enum_type(e)->name() == name) {
        // A second match makes the short name ambiguous, and the caller must use the dotted form.
        if (match != nullptr) return nullptr;
        match = message->enum_type(e);
      }
    }
  }
  return match;
}

std::unique_ptr<gpb::Message> Schema::NewMessage(const gpb::Descriptor* type) const {
  return std::unique_ptr<gpb::Message>(factory_.GetPrototype(type)->New());
}

std::string MethodPath(const gpb::MethodDescriptor& method) {
  return "/" + method.service()->full_name() + "/" + method.name();
}

}  // namespace tessadon::cli
