// Where a command's output goes. A command writes its results to Out() and
// its errors to Err(): stdout and stderr, unless the thread runs the command
// for one target of a fleet, whose output is kept apart for its summary.
#pragma once

#include <ostream>
#include <string>

namespace tessadon::cli {

std::ostream& Out();
std::ostream& Err();

// While it lives, Out() and Err() of the calling thread are `out` and `err`.
class CapturedOutput {
 public:
  CapturedOutput(std::ostream* out, std::ostream* err);
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

 private:
  std::ostream* saved_out_;
  std::ostream* saved_err_;
};

// Writes `line` (ending in '\n') to Err() whole: on stderr with one write
// call, so that the lines of threads failing at once never run together.
void WriteErrorLine(const std::string& line);

// True while the calling thread's output is captured: no prompts and no
// progress bars then, since nobody watches that thread's terminal.
bool OutputCaptured();

}  // namespace tessadon::cli
