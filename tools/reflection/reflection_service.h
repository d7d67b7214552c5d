// The server reflection services, grpc.reflection.v1 and v1alpha
// ServerReflection, answered from descriptor sets: which services the
// server serves and the files that declare them.
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reflection/descriptor_index.h"

namespace tessadon::reflection {

// Requests naming more bytes than this (a file, a symbol, a host) are
// answered INVALID_ARGUMENT without a lookup.
constexpr std::size_t kMaxNameBytes = 4096;

class ReflectionServices {
 public:
  // Lists `served` and the two reflection services; answers from `index`.
  ReflectionServices(DescriptorIndex index, std::vector<std::string> served);
  ~ReflectionServices();
  ReflectionServices(const ReflectionServices&) = delete;
  ReflectionServices& operator=(const ReflectionServices&) = delete;

  // Both versions. This object must outlive the server.
  void RegisterWith(grpc::ServerBuilder* builder);

  struct Catalog {
    DescriptorIndex index;
    std::vector<std::string> services;  // sorted
  };

 private:
  Catalog catalog_;
  std::unique_ptr<grpc::Service> v1_;
  std::unique_ptr<grpc::Service> v1alpha_;
};

// Reflection over the schema and the reflection protocol built into the
// tools; nullptr, with `error` set, when those do not read.
std::unique_ptr<ReflectionServices> MakeToolReflection(std::vector<std::string> served,
                                                       std::string* error);

}  // namespace tessadon::reflection
