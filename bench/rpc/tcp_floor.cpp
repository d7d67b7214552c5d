/*
 * Exchanges length-prefixed payloads for fixed 2-byte replies over plain TCP, with no RPC layer.
 * StartTcpFloorServer hands back a port while a detached thread accepts connections and gives each
 * one to Serve on another thread. On the client side Connect must succeed before Exchange, which
 * sends header and payload together and waits for the reply. Both ends rely on ReadFully and
 * WriteFully, since a socket may move fewer bytes than asked.
 */
#include "rpc/tcp_floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace tessadon_bench {
namespace {

constexpr char kReply[2] = {0x08, 0x00};

bool ReadFully(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed the connection, which fails even between messages; Serve takes
    // that as its normal end.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Advances the entries of `parts` in place, so the caller's array is used up.
bool WriteFully(int fd, iovec* parts, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Skips the parts written whole, then trims the next: with parts of 4 and 10 bytes and n = 7,
    // the first goes, n becomes 3 and 7 bytes of the second remain.
    while (count > 0 && static_cast<size_t>(n) >= parts->iov_len) {
      n -= static_cast<ssize_t>(parts->iov_len);
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + n;
      parts->iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

void SetNoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// The receiver keeps one buffer per connection, as a server that reuses its
// read buffer would.
void Serve(int fd) {
  SetNoDelay(fd);
  std::vector<char> payload;
  for (;;) {
    unsigned char header[4];
    if (!ReadFully(fd, reinterpret_cast<char*>(header), sizeof(header))) break;
    // Widened to size_t before shifting, as header[0] << 24 could overflow an int.
    const size_t size = (size_t{header[0]} << 24) | (size_t{header[1]} << 16) |
                        (size_t{header[2]} << 8) | header[3];
    if (payload.size() < size) payload.resize(size);
    if (!ReadFully(fd, payload.data(), size)) break;
    iovec reply{const_cast<char*>(kReply), sizeof(kReply)};
    if (!WriteFully(fd, &reply, 1)) break;
  }
  close(fd);
}

}  // namespace

int StartTcpFloorServer(std::string* error) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // sin_port is still 0, so bind picks a free port and getsockname reads it back into `address`.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = std::string("tcp floor: ") + std::strerror(errno);
    // Closed after the message is built, because close may change errno.
    if (listener >= 0) close(listener);
    return 0;
  }
  std::thread([listener] {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(Serve, fd).detach();
    }
  }).detach();
  return ntohs(address.sin_port);
}

TcpFloorClient::~TcpFloorClient() {
  if (fd_ >= 0) close(fd_);
}

bool TcpFloorClient::Connect(const std::string& host_port, std::string* error) {
  const size_t colon = host_port.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    *error = "tcp floor: bad address " + host_port;
    return false;
  }
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On failure an opened fd_ stays open until the destructor closes it.
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    *error = "tcp floor: connect " + host_port + ": " + std::strerror(errno);
    return false;
  }
  SetNoDelay(fd_);
  return true;
}

bool TcpFloorClient::Exchange(const char* payload, size_t size) {
  // The length is big-endian and `size` must fit 32 bits: 262144 (256 KiB) goes out as 0, 4, 0, 0.
  unsigned char header[4] = {static_cast<unsigned char>(size >> 24),
                             static_cast<unsigned char>(size >> 16),
                             static_cast<unsigned char>(size >> 8),
                             static_cast<unsigned char>(size)};
  iovec parts[2] = {{header, sizeof(header)}, {const_cast<char*>(payload), size}};
  char reply[sizeof(kReply)];
  return WriteFully(fd_, parts, 2) && ReadFully(fd_, reply, sizeof(reply));
}

}  // namespace tessadon_bench
