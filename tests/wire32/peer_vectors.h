// The set of messages that a 64-bit and a 32-bit build exchange as files: each
// build writes its own encoding of the set (wire32_write_vectors) and checks
// the file written by the other build (wire32_peer_test), byte for byte and
// value for value.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

namespace wire32 {

struct PeerVector {
  std::string name;
  // Built locally from the same source on both sides.
  std::shared_ptr<const google::protobuf::MessageLite> message;
  // Every field of a message of this vector's type, present or not, as text:
  // floats as bit patterns, bytes as length and digest. Two messages that
  // describe alike hold the same values.
  std::function<std::string(const google::protobuf::MessageLite&)> describe;
};

// Deterministic: the same list, in the same order, on every build.
const std::vector<PeerVector>& PeerVectors();

// Word size and machine of this build, as written into a vector file.
int WordBits();
const char* MachineName();

// A vector file as read back: its writer and its records by name, in order.
struct VectorFile {
  int writer_bits = 0;
  std::string writer_machine;
  std::vector<std::pair<std::string, std::string>> records;  // name, bytes
};

// Writes this build's encoding of every vector; false (with a reason) when a
// message does not serialise or the file cannot be written.
bool WriteVectorFile(const std::string& path, std::string* error);

// Reads a file written by WriteVectorFile on any build; false (with a reason)
// when it is missing, truncated or not such a file.
bool ReadVectorFile(const std::string& path, VectorFile* file, std::string* error);

}  // namespace wire32
