// A short remark a handler leaves about the call it is answering (why a
// value was refused, what was installed), for the one log line per call.
// Per thread, since a call runs on one thread from start to end.
#pragma once

#include <string>

namespace tessadon::sim {

inline std::string& CallNote() {
  static thread_local std::string note;
  return note;
}

}  // namespace tessadon::sim
