#include "cli/device/reflection_client.h"

#include <grpcpp/client_context.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace tessadon::cli {

namespace gpb = google::protobuf;

namespace {

// A server answers one response per request, and a schema needs a few:
// the bound keeps a server that names files without end from keeping us.
constexpr int kMostRequests = 256;

// v1 and v1alpha: the same messages under two packages.
template <class Service, class Request, class Response>
grpc::Status Fetch(const DeviceSession& session, gpb::FileDescriptorSet* set) {
  grpc::ClientContext context;
  session.PrepareContext(&context);
  std::unique_ptr<typename Service::Stub> stub = Service::NewStub(session.channel());
  auto stream = stub->ServerReflectionInfo(&context);
  int requests = 0;
  std::string failure;
  // One request and its response; false (with `failure` when the server
  // answered an error) when there is none.
  const auto ask = [&](const Request& request, Response* response) {
    if (++requests > kMostRequests) {
      failure = "the server named more files than a schema has";
      return false;
    }
    if (!stream->Write(request) || !stream->Read(response)) return false;
    if (response->has_error_response()) {
      failure = response->error_response().error_message();
      return false;
    }
    return true;
  };
  const auto finish = [&] {
    stream->WritesDone();
    grpc::Status status = stream->Finish();
    if (status.ok() && !failure.empty()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "server reflection: " + failure);
    }
    if (status.ok() && requests > kMostRequests) {
      return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "server reflection: " + failure);
    }
    return status;
  };

  Request request;
  Response response;
  request.set_list_services("");
  if (!ask(request, &response)) return finish();
  std::vector<std::string> services;
  for (const auto& service : response.list_services_response().service()) {
    if (service.name().rfind("grpc.reflection.", 0) != 0) services.push_back(service.name());
  }

  // The files by name as they come, then those they import that did not
  // come with them.
  std::map<std::string, gpb::FileDescriptorProto> files;
  const auto keep = [&files](const Response& answer) {
    for (const std::string& bytes : answer.file_descriptor_response().file_descriptor_proto()) {
      gpb::FileDescriptorProto file;
      if (file.ParseFromString(bytes)) files.emplace(file.name(), std::move(file));
    }
  };
  for (const std::string& service : services) {
    request.set_file_containing_symbol(service);
    if (!ask(request, &response)) return finish();
    keep(response);
  }
  for (bool missing = true; missing;) {
    missing = false;
    std::string wanted;
    for (const auto& [name, file] : files) {
      for (const std::string& dependency : file.dependency()) {
        if (files.count(dependency) == 0) wanted = dependency;
      }
    }
    if (wanted.empty()) break;
    missing = true;
    request.set_file_by_filename(wanted);
    if (!ask(request, &response)) return finish();
    keep(response);
    if (files.count(wanted) == 0) {
      failure = "the server did not send " + wanted;
      return finish();
    }
  }
  const grpc::Status status = finish();
  if (!status.ok()) return status;

  // Each file after those it imports.
  std::set<std::string> placed;
  while (placed.size() < files.size()) {
    const std::size_t before = placed.size();
    for (const auto& [name, file] : files) {
      if (placed.count(name) != 0) continue;
      bool ready = true;
      for (const std::string& dependency : file.dependency()) ready &= placed.count(dependency) != 0;
      if (!ready) continue;
      *set->add_file() = file;
      placed.insert(name);
    }
    if (placed.size() == before) {
      set->Clear();
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "server reflection: the served files import one another in a circle");
    }
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status FetchServedSchema(const DeviceSession& session, gpb::FileDescriptorSet* set) {
  namespace v1 = grpc::reflection::v1;
  namespace v1alpha = grpc::reflection::v1alpha;
  grpc::Status status =
      Fetch<v1::ServerReflection, v1::ServerReflectionRequest, v1::ServerReflectionResponse>(
          session, set);
  if (status.error_code() != grpc::StatusCode::UNIMPLEMENTED) return status;
  return Fetch<v1alpha::ServerReflection, v1alpha::ServerReflectionRequest,
               v1alpha::ServerReflectionResponse>(session, set);
}

}  // namespace tessadon::cli
