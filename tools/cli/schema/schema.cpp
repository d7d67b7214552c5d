#include "cli/schema/schema.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "common/fs/file_io.h"
#include "common/text/suggest.h"
#include "reflection/descriptor_sets.h"

namespace tessadon::cli {

namespace gpb = google::protobuf;

namespace {

std::string WithPackage(const gpb::FileDescriptor* file, std::string_view name) {
  if (name.find('.') != std::string_view::npos &&
      name.substr(0, file->package().size()) == file->package()) {
    return std::string(name);
  }
  return file->package() + "." + std::string(name);
}

}  // namespace

Schema::Schema() : factory_(&pool_) {}

std::unique_ptr<const Schema> Schema::FromDescriptorSet(const gpb::FileDescriptorSet& set,
                                                        std::string* error) {
  std::unique_ptr<Schema> schema(new Schema());
  // Each file once all it imports are built; a round without progress
  // leaves files whose imports are missing or circular.
  std::vector<const gpb::FileDescriptorProto*> left;
  for (const gpb::FileDescriptorProto& proto : set.file()) left.push_back(&proto);
  while (!left.empty()) {
    const std::size_t before = left.size();
    for (auto at = left.begin(); at != left.end();) {
      const gpb::FileDescriptorProto& proto = **at;
      bool ready = true;
      for (const std::string& dependency : proto.dependency()) {
        ready &= schema->pool_.FindFileByName(dependency) != nullptr;
      }
      if (!ready) {
        ++at;
        continue;
      }
      const gpb::FileDescriptor* file = schema->pool_.BuildFile(proto);
      if (file == nullptr) {
        *error = "the file " + proto.name() + " does not build";
        return nullptr;
      }
      if (schema->file_ == nullptr || file->service_count() > 0) schema->file_ = file;
      at = left.erase(at);
    }
    if (left.size() == before) {
      *error = "the file " + left.front()->name() + " imports a file that is not in the set";
      return nullptr;
    }
  }
  if (schema->file_ == nullptr) {
    *error = "no file";
    return nullptr;
  }
  const gpb::FileDescriptor* file = schema->file_;
  for (int s = 0; s < file->service_count(); ++s) {
    const gpb::ServiceDescriptor* service = file->service(s);
    for (int m = 0; m < service->method_count(); ++m) {
      schema->methods_.push_back(service->method(m));
    }
  }
  return schema;
}

std::unique_ptr<const Schema> Schema::FromDescriptorSetFile(const std::string& path,
                                                            std::string* error) {
  std::string bytes;
  if (!tools::ReadFile(path, &bytes, error)) {
    *error = "cannot read " + path + ": " + *error;
    return nullptr;
  }
  gpb::FileDescriptorSet set;
  if (!set.ParseFromString(bytes)) {
    *error = path + " is not a FileDescriptorSet (protoc --descriptor_set_out "
                    "--include_imports writes one)";
    return nullptr;
  }
  std::unique_ptr<const Schema> schema = FromDescriptorSet(set, error);
  if (schema == nullptr) *error = path + ": " + *error;
  return schema;
}

std::unique_ptr<const Schema> Schema::BuiltIn() {
  gpb::FileDescriptorSet set;
  const std::string_view bytes = reflection::SchemaDescriptorSet();
  if (!set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    std::cerr << "tessadon: the built-in schema is damaged\n";
    std::abort();
  }
  std::string error;
  std::unique_ptr<const Schema> schema = FromDescriptorSet(set, &error);
  if (schema == nullptr) {
    std::cerr << "tessadon: the built-in schema does not load\n";
    std::abort();
  }
  return schema;
}

const gpb::MethodDescriptor* Schema::FindMethod(std::string_view name) const {
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  for (const gpb::MethodDescriptor* method : methods_) {
    if (name == method->name()) return method;
    const std::string& service = method->service()->name();
    const std::string& full = method->service()->full_name();
    for (const std::string* prefix : {&service, &full}) {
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
        if (match != nullptr) return nullptr;
        match = message->enum_type(e);
      }
    }
  }
  return match;
}

const gpb::ServiceDescriptor* Schema::FindService(std::string_view name) const {
  for (int s = 0; s < file_->service_count(); ++s) {
    const gpb::ServiceDescriptor* service = file_->service(s);
    if (name == service->name() || name == service->full_name()) return service;
  }
  return nullptr;
}

std::string Schema::UnknownMethodText(std::string_view name) const {
  // "Service/method" and wire paths are judged by their method part.
  const std::size_t cut = name.find_last_of("/.");
  const std::string_view method = cut == std::string_view::npos ? name : name.substr(cut + 1);
  return "unknown method '" + std::string(name) + "'" +
         tools::DidYouMean(Find(method, kMethod).suggestions) + "; see 'tessadon list'";
}

// Every name that may be typed, with what it shows as: a nested
// enumeration is known by its short name and by its dotted one.
std::multimap<std::string, std::string> Schema::NameTable(unsigned kinds) const {
  std::multimap<std::string, std::string> names;
  if ((kinds & kMethod) != 0) {
    for (const gpb::MethodDescriptor* method : methods_) names.emplace(method->name(), method->name());
  }
  for (int i = 0; i < file_->message_type_count(); ++i) {
    const gpb::Descriptor* message = file_->message_type(i);
    if ((kinds & kMessage) != 0) names.emplace(message->name(), message->name());
    if ((kinds & kEnum) == 0) continue;
    for (int e = 0; e < message->enum_type_count(); ++e) {
      const std::string dotted = EnumDisplayName(*message->enum_type(e));
      names.emplace(message->enum_type(e)->name(), dotted);
      names.emplace(dotted, dotted);
    }
  }
  if ((kinds & kEnum) != 0) {
    for (int i = 0; i < file_->enum_type_count(); ++i) {
      names.emplace(file_->enum_type(i)->name(), file_->enum_type(i)->name());
    }
  }
  if ((kinds & kService) != 0) {
    for (int s = 0; s < file_->service_count(); ++s) {
      names.emplace(file_->service(s)->name(), file_->service(s)->name());
    }
  }
  return names;
}

std::vector<std::string> Schema::Names(unsigned kinds) const {
  const std::multimap<std::string, std::string> names = NameTable(kinds);
  std::vector<std::string> typed;
  for (const auto& entry : names) {
    if (names.count(entry.first) == 1) typed.push_back(entry.first);
  }
  return typed;
}

Schema::Lookup Schema::Find(std::string_view name, unsigned kinds) const {
  Lookup lookup;
  if ((kinds & kMethod) != 0) lookup.method = FindMethod(name);
  if (lookup.found()) return lookup;
  if ((kinds & kMessage) != 0) lookup.message = FindMessage(name);
  if (lookup.found()) return lookup;
  if ((kinds & kEnum) != 0) lookup.enumeration = FindEnum(name);
  if (lookup.found()) return lookup;
  if ((kinds & kService) != 0) lookup.service = FindService(name);
  if (lookup.found()) return lookup;

  const std::multimap<std::string, std::string> names = NameTable(kinds);
  const std::string key(name);
  if (names.count(key) > 1) {
    for (auto [at, end] = names.equal_range(key); at != end; ++at) {
      lookup.ambiguous.push_back(at->second);
    }
    return lookup;
  }
  std::vector<std::string> keys;
  for (const auto& entry : names) keys.push_back(entry.first);
  for (const std::string& near : tools::Suggest(name, keys, 8)) {
    for (auto [at, end] = names.equal_range(near); at != end; ++at) {
      if (std::find(lookup.suggestions.begin(), lookup.suggestions.end(), at->second) ==
          lookup.suggestions.end()) {
        lookup.suggestions.push_back(at->second);
      }
    }
    if (lookup.suggestions.size() >= 3) break;
  }
  if (lookup.suggestions.size() > 3) lookup.suggestions.resize(3);
  return lookup;
}

std::string Schema::NotFoundText(std::string_view name, unsigned kinds, const Lookup& lookup) {
  const std::string quoted = "'" + std::string(name) + "'";
  if (!lookup.ambiguous.empty()) {
    return quoted + " is ambiguous: it names " + tools::JoinAlternatives(lookup.ambiguous) +
           "; give the full name";
  }
  std::vector<std::string> what;
  if ((kinds & kMethod) != 0) what.push_back("method");
  if ((kinds & kMessage) != 0) what.push_back("message");
  if ((kinds & kEnum) != 0) what.push_back("enumeration");
  if ((kinds & kService) != 0) what.push_back("service");
  return "no " + tools::JoinAlternatives(what) + " named " + quoted +
         tools::DidYouMean(lookup.suggestions) + "; see 'tessadon describe'";
}

std::unique_ptr<gpb::Message> Schema::NewMessage(const gpb::Descriptor* type) const {
  return std::unique_ptr<gpb::Message>(factory_.GetPrototype(type)->New());
}

std::string MethodPath(const gpb::MethodDescriptor& method) {
  return "/" + method.service()->full_name() + "/" + method.name();
}

std::string EnumDisplayName(const gpb::EnumDescriptor& type) {
  const gpb::Descriptor* parent = type.containing_type();
  return parent != nullptr ? parent->name() + "." + type.name() : type.name();
}

bool IsSecretField(const google::protobuf::FieldDescriptor& field) {
  return field.name() == "password" ||
         (field.containing_type()->name() == "RawData" && field.name() == "data");
}

}  // namespace tessadon::cli
