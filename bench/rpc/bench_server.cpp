// The far end of the call benchmarks, in a process of its own: both services
// through the library's service bases (or, with --callback, on gRPC's
// callback API), the same handlers on the stock generated bases of a renamed
// copy of the schema, and a plain-TCP receiver for the floor.
//
//   bench_server --ready-file FILE [--listen HOST:PORT] [--callback]
//                [--grpc-arg NAME=INTEGER]...
//
// Once both listeners accept connections it writes "grpc HOST:PORT" and
// "tcp HOST:PORT" lines into FILE, and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "common/sample_messages.h"
#include "gens/devmgt.grpc.pb.h"
#include "rpc/callback_service.h"
#include "rpc/channel_args.h"
#include "rpc/stock_services.h"
#include "rpc/tcp_floor.h"

namespace tessadon_bench {
namespace {

class Management final : public hisi::DeviceManagment::Service {
 public:
  grpc::Status get_device_info(grpc::ServerContext*, const hisi::EmptyMessage*,
                               hisi::DeviceInfoResponse* response) override {
    *response = info_;
    return grpc::Status::OK;
  }

 private:
  const hisi::DeviceInfoResponse info_ = SampleDeviceInfo();
};

class Communication final : public hisi::DeviceCommunication::Service {
 public:
  grpc::Status post_plate_info(grpc::ServerContext*, const hisi::PlateInfoRequest* request,
                               hisi::StatusResponse* response) override {
    response->set_status(request->imagebuffer().empty() ? hisi::FAILURE : hisi::SUCCESS);
    return grpc::Status::OK;
  }
};

bool WriteReadyFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

int Usage(std::ostream& out, int code) {
  out << "usage: bench_server --ready-file FILE [--listen HOST:PORT (127.0.0.1:0)]\n"
         "                    [--callback] [--grpc-arg NAME=INTEGER]...\n";
  return code;
}

}  // namespace
}  // namespace tessadon_bench

int main(int argc, char** argv) {
  using namespace tessadon_bench;
  IntegerArgs server_args;
  std::string error;
  if (!TakeIntegerArgs(&argc, argv, &server_args, &error)) {
    std::cerr << "bench_server: " << error << "\n";
    return 2;
  }
  std::string ready_file;
  std::string listen = "127.0.0.1:0";
  bool callback = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(std::cout, 0);
    if (arg == "--version") {
      std::cout << "bench_server 1.0.0\n";
      return 0;
    }
    if (arg == "--callback") {
      callback = true;
      continue;
    }
    if ((arg == "--ready-file" || arg == "--listen") && i + 1 < argc) {
      (arg == "--listen" ? listen : ready_file) = argv[++i];
      continue;
    }
    std::cerr << "bench_server: unknown argument '" << arg << "'\n";
    return Usage(std::cerr, 2);
  }
  if (ready_file.empty()) return Usage(std::cerr, 2);

  // Handled by a thread of our own below, so that no gRPC thread sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const int tcp_port = StartTcpFloorServer(&error);
  if (tcp_port == 0) {
    std::cerr << "bench_server: " << error << "\n";
    return 1;
  }
  Management management;
  Communication communication;
  int grpc_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &grpc_port);
  for (const auto& [name, value] : server_args) builder.AddChannelArgument(name, value);
  CallbackDeviceService callback_service;
  const auto stock_services = StockServices(SampleDeviceInfo().SerializeAsString());
  for (const auto& service : stock_services) builder.RegisterService(service.get());
  if (callback) {
    builder.RegisterCallbackGenericService(&callback_service);
  } else {
    builder.RegisterService(&management);
    builder.RegisterService(&communication);
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || grpc_port == 0) {
    std::cerr << "bench_server: cannot listen on " << listen << "\n";
    return 1;
  }
  const std::string host = listen.substr(0, listen.rfind(':'));
  if (!WriteReadyFile(ready_file, "grpc " + host + ":" + std::to_string(grpc_port) +
                                      "\ntcp 127.0.0.1:" + std::to_string(tcp_port) + "\n")) {
    std::cerr << "bench_server: cannot write " << ready_file << "\n";
    return 1;
  }
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server->Shutdown();
  return 0;
}
