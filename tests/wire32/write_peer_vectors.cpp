// Writes this build's encoding of the peer vector set to a file, for the
// build of the other word size to check (wire32_peer_test).
//
//   wire32_write_vectors <file>
#include <cstdio>
#include <string>

#include "peer_vectors.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!wire32::WriteVectorFile(argv[1], &error)) {
    std::fprintf(stderr, "wire32_write_vectors: %s\n", error.c_str());
    return 1;
  }
  std::printf("wrote %zu vectors (%d-bit %s) to %s\n", wire32::PeerVectors().size(),
              wire32::WordBits(), wire32::MachineName(), argv[1]);
  return 0;
}
