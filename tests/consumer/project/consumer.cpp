// A program of an app developer: it uses only the installed headers and library.
#include <cstdio>
#include <string>

#include "gens/devmgt.pb.h"

namespace hisi = com::quorvel::tessadon::hisi;

int main() {
  hisi::UserMessage user;
  user.set_username("admin");
  user.set_password("not-a-real-password");
  std::string wire;
  hisi::UserMessage back;
  if (!user.SerializeToString(&wire) || !back.ParseFromString(wire) ||
      back.username() != "admin" || back.GetTypeName() != "com.quorvel.tessadon.hisi.UserMessage") {
    std::fprintf(stderr, "consumer: message round trip failed\n");
    return 1;
  }
  std::printf("consumer: ok\n");
  return 0;
}
