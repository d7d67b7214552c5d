// Where a command's output goes: its results on one stream, its errors and
// warnings on the other, in the tool's words (JSON lines with --json). A run
// writes to the process's stdout and stderr; each target of a fleet writes
// to a BufferedOutput of its own, kept for its row of the summary.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace tessadon::cli {

class Output {
 public:
  // `captured`: nobody watches the terminal of this output (a fleet
  // target's), so there are no prompts and no progress bars.
  Output(std::ostream* out, std::ostream* err, bool json = false, bool captured = false)
      : out_(out), err_(err), json_(json), captured_(captured) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  std::ostream& out() const { return *out_; }
  std::ostream& err() const { return *err_; }

  // With JSON errors every error is one line of JSON on the error stream,
  // {"code": N, "name": "...", "message": "..."}; else "tessadon: MESSAGE".
  bool json() const { return json_; }
  void set_json(bool json) { json_ = json; }

  bool captured() const { return captured_; }

  // Prints an error that ends the run with `exit_code` (kExitLocalError,
  // kExitUsage, kExitDeviceFailure) and returns that code.
  int Fail(int exit_code, const std::string& message) const;
  // A local error (exit code 1): "tessadon: MESSAGE".
  void PrintError(const std::string& message) const;
  // An error of a call that ended with gRPC status `code`; returns 64 + the
  // code. JSON errors carry the gRPC code and its name.
  int FailWithStatus(int code, const std::string& message) const;
  // "tessadon: warning: MESSAGE" ({"warning": "..."} with JSON errors).
  void PrintWarning(const std::string& message) const;

  // Writes `line` (ending in '\n') to the error stream whole: on the
  // process's stderr with one write call, so that the lines of threads
  // failing at once never run together.
  void WriteErrorLine(const std::string& line) const;

 private:
  void PrintJsonError(int code, const char* name, const std::string& message) const;
  // A message quotes names, addresses and a device's text: escaped for the
  // terminal, but for a captured output, which its fleet summary makes safe.
  void PrintTextError(const char* prefix, const std::string& message) const;

  std::ostream* out_;
  std::ostream* err_;
  bool json_;
  bool captured_;
};

// Both streams kept in memory.
class BufferedOutput : public Output {
 public:
  explicit BufferedOutput(bool json) : Output(&out_text_, &err_text_, json, true) {}

  std::string out_text() const { return out_text_.str(); }
  std::string err_text() const { return err_text_.str(); }

 private:
  // Only their addresses reach the base before they are built.
  std::ostringstream out_text_;
  std::ostringstream err_text_;
};

// The same for code that writes to the process's stderr itself (the
// receiver's threads).
void WriteErrorLine(const std::string& line);

}  // namespace tessadon::cli
