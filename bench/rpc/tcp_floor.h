// The plain-TCP floor of a request/reply exchange: a 4-byte big-endian length,
// that many payload bytes, and a 2-byte reply (the size of a StatusResponse).
#ifndef TESSADON_BENCH_RPC_TCP_FLOOR_H_
#define TESSADON_BENCH_RPC_TCP_FLOOR_H_

#include <cstddef>
#include <string>

namespace tessadon_bench {

// Binds 127.0.0.1:0 and serves every connection on a thread of its own until
// the process ends. Returns the bound port, or 0 with *error set.
int StartTcpFloorServer(std::string* error);

class TcpFloorClient {
 public:
  ~TcpFloorClient();
  bool Connect(const std::string& host_port, std::string* error);
  // Sends one payload and waits for its reply.
  bool Exchange(const char* payload, size_t size);

 private:
  int fd_ = -1;
};

}  // namespace tessadon_bench

#endif  // TESSADON_BENCH_RPC_TCP_FLOOR_H_
