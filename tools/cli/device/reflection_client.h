// The schema a device serves over server reflection, fetched as grpcurl
// fetches it: grpc.reflection.v1, or v1alpha from a server that knows only
// the older package.
#pragma once

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/support/status.h>

#include "cli/device/connection.h"

namespace tessadon::cli {

// The files of every service the device lists (reflection's own left out)
// with the files they import, each after those it imports. On a status
// other than OK nothing is kept.
grpc::Status FetchServedSchema(const DeviceSession& session,
                               google::protobuf::FileDescriptorSet* set);

}  // namespace tessadon::cli
